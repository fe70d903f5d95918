// The raw text of escaped JSON strings, for the hex and decimal forms read through from_json.
//
// The hex and decimal forms decode the bytes between a string's quotes as they were sent,
// without interpreting escape sequences (their UnmarshalJSON). nlohmann's parser has already
// unescaped a string by the time from_json sees it, so "0x\u0030\u0030" would pass as "0x00".
// A reader of outside text that converts through from_json therefore keeps the raw text of
// every string value that held an escape, keyed by its node in the parsed document
// (RawStrings), and makes it visible to from_json on its thread while the conversion runs
// (RawStringsScope). The from_json overloads of common and hexutil read it through RawText.
//
// A node copied out of the document has no raw text; its from_json falls back to the
// re-encoded value.
//
// Thread contract: a RawStrings is read-only once made and may be shared; a RawStringsScope
// applies to the thread that made it and must end on that thread, innermost first.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvex::common::json_internal {

class RawStrings {
 public:
  // `doc` must be nlohmann's parse of `text`; both must outlive this object.
  RawStrings(std::string_view text, const nlohmann::json& doc);

  // The raw text, quotes included, of the string value at `node` when it held an escape.
  std::optional<std::string_view> Find(const nlohmann::json* node) const;
  bool empty() const { return raw_.empty(); }

 private:
  std::unordered_map<const nlohmann::json*, std::string_view> raw_;
};

class RawStringsScope {
 public:
  // `raw` must outlive the scope.
  explicit RawStringsScope(const RawStrings* raw);
  ~RawStringsScope();
  RawStringsScope(const RawStringsScope&) = delete;
  RawStringsScope& operator=(const RawStringsScope&) = delete;

 private:
  const RawStrings* prev_;
};

// The raw strings of this thread's innermost scope, else null.
const RawStrings* CurrentRawStrings();

}  // namespace corvex::common::json_internal
