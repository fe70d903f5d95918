/*
 * Builds JSON text by appending pieces to a string, whose being empty also serves as the sign that
 * no member has been written yet.
 */
#include "chain/rpc/jsonrpc2/json_text.h"

#include "chain/rpc/jsonrpc2/error.h"

namespace corvex::rpc::jsonrpc2 {

ObjectText& ObjectText::Add(std::string_view key, const nlohmann::ordered_json& value) {
  return Raw(key, Dump(value));
}

ObjectText& ObjectText::Raw(std::string_view key, std::string_view json) {
  text_ += text_.empty() ? '{' : ',';
  text_ += Quote(key);
  text_ += ':';
  text_ += json;
  return *this;
}

std::string ObjectText::Take() {
  std::string out = text_.empty() ? std::string("{}") : std::move(text_) + '}';
  // The string has been moved from and its content is unspecified; Raw relies on an empty text to
  // open the next object with a brace.
  text_.clear();
  return out;
}

std::string ArrayText(const std::vector<std::string>& elements) {
  // Two brackets and a comma for each element, one comma more than needed: "1" and "2" reserve 6
  // for the 5 characters of [1,2].
  size_t n = 2;
  for (const auto& e : elements) n += e.size() + 1;
  std::string out;
  out.reserve(n);
  out += '[';
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i) out += ',';
    out += elements[i];
  }
  out += ']';
  return out;
}

}  // namespace corvex::rpc::jsonrpc2
