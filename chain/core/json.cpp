#include "chain/core/json.h"

#include <fmt/format.h>

namespace corvex::core::json {

namespace {

std::string Kind(const ordered_json& v) {
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number " + Dump(v);
  return v.type_name();
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string Dump(const ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const ordered_json* Member(const ordered_json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (SameIgnoringCase(it.key(), key)) return &*it;
  }
  return nullptr;
}

Error FieldTypeError(const ordered_json& v, std::string_view field, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into Go struct field {} of type {}", Kind(v),
                           field, type));
}

Error ValueTypeError(const ordered_json& v, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into Go value of type {}", Kind(v), type));
}

Status ReadUint(const ordered_json& v, std::string_view field, std::string_view type,
                uint64_t max, uint64_t* out) {
  if (v.is_null()) return {};
  if (v.is_number_unsigned() && v.get<uint64_t>() <= max) {
    *out = v.get<uint64_t>();
    return {};
  }
  if (v.is_number_integer() && v.get<int64_t>() >= 0 &&
      static_cast<uint64_t>(v.get<int64_t>()) <= max) {
    *out = static_cast<uint64_t>(v.get<int64_t>());
    return {};
  }
  return Fail(FieldTypeError(v, field, type));
}

Status ReadUint32s(const ordered_json& v, std::string_view field, std::vector<uint32_t>* out) {
  std::vector<uint32_t> items;
  if (!v.is_null()) {
    if (!v.is_array()) return Fail(FieldTypeError(v, field, "[]uint32"));
    items.reserve(v.size());
    for (const ordered_json& e : v) {
      uint64_t x = 0;
      if (e.is_null() || !ReadUint(e, field, "uint32", UINT32_MAX, &x)) {
        return Fail(FieldTypeError(e, field, "uint32"));
      }
      items.push_back(static_cast<uint32_t>(x));
    }
  }
  *out = std::move(items);
  return {};
}

}  // namespace corvex::core::json
