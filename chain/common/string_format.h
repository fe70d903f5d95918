// StringFormatter<T>: the fmt formatter of a value type whose text form is its String()
// ("{}" and "{:s}" both give String()). Width, fill and alignment apply to that text.
//
//   template <> struct fmt::formatter<T> : corvex::common::StringFormatter<T> {};
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace corvex::common {

template <typename T>
struct StringFormatter : fmt::formatter<std::string_view> {
  auto format(const T& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.String(), ctx);
  }
};

}  // namespace corvex::common
