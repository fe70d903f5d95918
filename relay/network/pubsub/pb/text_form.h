// The one-line text form shared by both pubsub schemas' records (rpc_text.cpp,
// trace_text.cpp): set fields in number order as `name: value`, nested records as
// `name: <...>`, unknown fields not shown; and the enums' names and JSON reading.
// Internal to this folder.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/protowire/wire.h"

namespace corvex::relay::network::pubsub::pb::text {

// Printable ASCII stays; quotes, backslashes and every other byte are escaped, so any
// bytes from a peer give one line of plain text.
void Quote(std::string* out, std::string_view s);

class Text {
 public:
  void Str(std::string_view name, std::string_view v) {
    Name(name);
    Quote(&out_, v);
  }
  void Bytes(std::string_view name, std::span<const uint8_t> v) {
    Str(name, protowire::AsString(v));
  }
  template <typename T>
  void Opt(std::string_view name, const std::optional<T>& v) {
    if (v) Str(name, std::string_view(reinterpret_cast<const char*>(v->data()), v->size()));
  }
  template <typename T>
  void List(std::string_view name, const std::vector<T>& list) {
    for (const auto& v : list)
      Str(name, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  }
  void Plain(std::string_view name, std::string_view v) {
    Name(name);
    out_.append(v);
  }
  template <typename R>
  void Record(std::string_view name, const R& r) {
    Name(name);
    out_.push_back('<');
    out_.append(r.String());
    out_.push_back('>');
  }
  template <typename R>
  void Records(std::string_view name, const std::vector<R>& list) {
    for (const auto& r : list) Record(name, r);
  }
  std::string Take() { return std::move(out_); }

 private:
  void Name(std::string_view name) {
    if (!out_.empty()) out_.push_back(' ');
    out_.append(name);
    out_.append(":");
  }
  std::string out_;
};

template <typename E>
inline std::string EnumName(E v, std::string_view (*name)(int32_t)) {
  auto n = name(static_cast<int32_t>(v));
  return n.empty() ? std::to_string(static_cast<int32_t>(v)) : std::string(n);
}

// A quoted name of the enum (values 0 to `max`) or a plain decimal number, as JSON gives an
// enum value; errors name the enum `enum_name`.
Status ReadEnumJson(std::string_view json, std::string_view enum_name,
                    std::string_view (*name)(int32_t), int32_t max, int32_t* out);

}  // namespace corvex::relay::network::pubsub::pb::text
