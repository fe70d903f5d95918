// Value: one configuration value as a source holds it, before a getter converts it.
//
// Defaults keep the type they were registered with; a JSON file keeps its scalar
// types; YAML scalars, environment variables and flags arrive as text. The typed
// getters of Reader convert from whichever form the winning source holds (see
// conversions.h), so a key reads the same whether it was set in code, a file or the
// environment.
//
// Thread safety: a plain value type.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvex::config {

using StringList = std::vector<std::string>;
using Duration = std::chrono::nanoseconds;

class Value {
 public:
  using Rep =
      std::variant<std::monostate, bool, int64_t, double, std::string, StringList, Duration>;

  Value() = default;  // no value: the key is not set in this source
  Value(bool b) : rep_(b) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T v) : rep_(static_cast<int64_t>(v)) {}
  Value(double d) : rep_(d) {}
  Value(const char* s) : rep_(std::string(s)) {}
  Value(std::string s) : rep_(std::move(s)) {}
  Value(std::string_view s) : rep_(std::string(s)) {}
  Value(StringList l) : rep_(std::move(l)) {}
  template <class R, class P>
  Value(std::chrono::duration<R, P> d) : rep_(std::chrono::duration_cast<Duration>(d)) {}

  bool has_value() const { return !std::holds_alternative<std::monostate>(rep_); }
  const Rep& rep() const { return rep_; }

  friend bool operator==(const Value& a, const Value& b) { return a.rep_ == b.rep_; }

 private:
  Rep rep_;
};

}  // namespace corvex::config
