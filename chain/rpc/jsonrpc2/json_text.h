// ObjectText and ArrayText: JSON texts written piece by piece, in the order given.
//
// For records whose members keep their place, and whose members may be texts kept as
// they were received (json_scan.h cuts those out of a reply). A value is written as Dump
// writes it; a raw piece goes in as it stands and must be one valid JSON text, which
// the caller has checked (IsValidJson) when it kept it.
//
//   std::string text = ObjectText().Add("id", 12).Raw("reward", kept).Add("type", t).Take();
//
// Thread contract: a value type, used by one thread at a time.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace corvex::rpc::jsonrpc2 {

class ObjectText {
 public:
  ObjectText& Add(std::string_view key, const nlohmann::ordered_json& value);
  ObjectText& Raw(std::string_view key, std::string_view json);
  // The object's text; the writer is empty afterwards.
  std::string Take();

 private:
  std::string text_;
};

// The array of the given element texts, each one valid JSON text.
std::string ArrayText(const std::vector<std::string>& elements);

}  // namespace corvex::rpc::jsonrpc2
