// The one-line diagnostic text of generated-style records: "name:value " for each field that
// is set, nested records as "name:<...>", the last blank trimmed. Numbers are written by
// each codec in the form its schema wants; texts and records are the same everywhere.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

namespace corvex::protowire {

inline void TextString(std::string* out, const char* name, const std::string& v) {
  if (!v.empty()) *out += fmt::format("{}:{:?} ", name, v);
}
template <typename T>
void TextRecord(std::string* out, const char* name, const std::optional<T>& r) {
  if (r) *out += fmt::format("{}:<{}> ", name, r->String());
}
template <typename T>
void TextRecords(std::string* out, const char* name, const std::vector<T>& list) {
  for (const auto& r : list) *out += fmt::format("{}:<{}> ", name, r.String());
}
inline std::string TrimText(std::string s) {
  if (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace corvex::protowire
