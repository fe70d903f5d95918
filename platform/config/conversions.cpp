/*
 * Turns a stored Value, whatever type it was set with, into the type a getter asks for. Most
 * conversions visit the variant and handle its types one by one, passing text on to the parsers;
 * the unsigned and list conversions look for text or a list first. An empty Value converts to
 * zero, false, empty text or an empty list rather than an error, so an unset key reads as a zero
 * value. Failures come back as errors without the offending text, and there is no shared state.
 */
#include "platform/config/conversions.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace corvex::config {

namespace {

// Merges several lambdas into one callable, so std::visit picks the lambda by the type the variant
// holds. A type added to Value needs its own lambda in each visit below; otherwise the code stops
// compiling or, if the type converts implicitly, lands in another type's lambda.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Reader::TryGet cuts the first eight characters, "config: ", from these messages to build its
// own, so the prefix must stay on every conversion error.
Error NotA(const char* what) { return Error(fmt::format("config: not {}", what)); }

Expected<int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  // std::from_chars takes a minus sign but no plus sign, so the plus is removed by hand.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return Fail(NotA("an integer"));
  int64_t out = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec == std::errc::result_out_of_range) return Fail(Error("config: integer out of range"));
  // The whole text must be used up: "1.5" stops at the dot and is refused, although a stored float
  // of 1.5 truncates to 1.
  if (ec != std::errc() || p != digits.data() + digits.size()) return Fail(NotA("an integer"));
  return out;
}

// Accepts what std::from_chars reads as a double, so "1e3" gives 1000. Trailing characters are
// refused, and a number beyond the range of a double is reported as not a number.
Expected<double> ParseFloat(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double out = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
    return Fail(NotA("a number"));
  }
  return out;
}

}  // namespace

Expected<bool> ParseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") {
    return false;
  }
  return Fail(NotA("a boolean"));
}

// Adds up number and unit pairs in nanoseconds: "2h45m" is 2 * 3600e9 + 45 * 60e9 = 9900e9. Units
// may repeat or come in any order. One leading sign covers the whole sum, so "-1m30s" is minus 90
// seconds. Apart from zero, a number without a unit is refused here; ToDuration deals with bare
// integers before calling this.
Expected<Duration> ParseDuration(std::string_view s) {
  const Error bad = NotA("a duration");
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(bad);
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) i++;
    std::string_view num = s.substr(0, i);
    if (num.empty() || num == ".") return Fail(bad);
    size_t j = i;
    while (j < s.size() && !((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) j++;
    // The unit runs up to the next digit or dot, so "1 h" has the unit " h" and "1e3s" the unit
    // "e", and both are refused.
    std::string_view unit = s.substr(i, j - i);
    long double scale;
    if (unit == "ns") {
      scale = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      // Both UTF-8 spellings of the micro prefix count, the micro sign and the Greek letter mu,
      // since they look alike when typed.
      scale = 1e3;
    } else if (unit == "ms") {
      scale = 1e6;
    } else if (unit == "s") {
      scale = 1e9;
    } else if (unit == "m") {
      scale = 60e9;
    } else if (unit == "h") {
      scale = 3600e9;
    } else {
      return Fail(bad);
    }
    double n = 0;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
    // The digit scan lets several dots through; "1.2.3s" is caught here because parsing stops at
    // the second dot.
    if (ec != std::errc() || p != num.data() + num.size()) return Fail(bad);
    total += static_cast<long double>(n) * scale;
    s.remove_prefix(j);
  }
  // Tested before rounding, since llroundl has no defined result beyond its type. "3000000h" comes
  // to 1.08e19 ns, above the limit of about 9.22e18.
  if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) {
    return Fail(Error("config: duration out of range"));
  }
  auto ns = static_cast<int64_t>(std::llroundl(total));
  return Duration(neg ? -ns : ns);
}

// Has no failing case: a list gives empty text, which callers that print values must handle
// themselves. A duration is written as whole nanoseconds, a form ParseDuration reads back.
Expected<std::string> ToString(const Value& v) {
  return std::visit(
      Overload{
          [](std::monostate) -> Expected<std::string> { return std::string(); },
          [](bool b) -> Expected<std::string> { return std::string(b ? "true" : "false"); },
          [](int64_t i) -> Expected<std::string> { return std::to_string(i); },
          [](double d) -> Expected<std::string> { return fmt::format("{}", d); },
          [](const std::string& s) -> Expected<std::string> { return s; },
          [](const StringList&) -> Expected<std::string> { return std::string(); },
          [](Duration d) -> Expected<std::string> { return fmt::format("{}ns", d.count()); },
      },
      v.rep());
}

// Numbers and text differ: a stored integer 2 is true, but the text "2" is an error because
// ParseBool knows only its fixed words.
Expected<bool> ToBool(const Value& v) {
  return std::visit(Overload{
                        [](std::monostate) -> Expected<bool> { return false; },
                        [](bool b) -> Expected<bool> { return b; },
                        [](int64_t i) -> Expected<bool> { return i != 0; },
                        [](double d) -> Expected<bool> { return d != 0; },
                        [](const std::string& s) -> Expected<bool> { return ParseBool(s); },
                        [](const StringList&) -> Expected<bool> { return Fail(NotA("a boolean")); },
                        [](Duration d) -> Expected<bool> { return d.count() != 0; },
                    },
                    v.rep());
}

Expected<int64_t> ToInt(const Value& v) {
  return std::visit(
      Overload{
          [](std::monostate) -> Expected<int64_t> { return 0; },
          [](bool b) -> Expected<int64_t> { return b ? 1 : 0; },
          [](int64_t i) -> Expected<int64_t> { return i; },
          [](double d) -> Expected<int64_t> {
            // Casting a double outside the int64_t range is undefined, so NaN, infinities and
            // magnitudes from 9.2e18 are refused; that bound lies just under 2^63, about 9.223e18.
            if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) {
              return Fail(Error("config: integer out of range"));
            }
            return static_cast<int64_t>(d);
          },
          [](const std::string& s) -> Expected<int64_t> { return ParseInt(s); },
          [](const StringList&) -> Expected<int64_t> { return Fail(NotA("an integer")); },
          [](Duration d) -> Expected<int64_t> { return d.count(); },
      },
      v.rep());
}

// Text is tried as unsigned first, which also covers JSON integers above the signed range, since
// the file parser stores those as text. Text that fails for a reason other than range goes on to
// ToInt, so "-5" is reported as negative and "abc" as not an integer.
Expected<uint64_t> ToUint(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v.rep())) {
    // Text may name values above the signed range.
    std::string_view digits = *s;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    uint64_t out = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    if (!digits.empty() && digits.front() != '-' && ec == std::errc() &&
        p == digits.data() + digits.size()) {
      return out;
    }
    if (ec == std::errc::result_out_of_range) return Fail(Error("config: integer out of range"));
  }
  auto i = ToInt(v);
  if (!i) return Fail(i.error());
  if (*i < 0) return Fail(Error("config: negative value for an unsigned setting"));
  return static_cast<uint64_t>(*i);
}

Expected<double> ToDouble(const Value& v) {
  return std::visit(
      Overload{
          [](std::monostate) -> Expected<double> { return 0.0; },
          [](bool b) -> Expected<double> { return b ? 1.0 : 0.0; },
          [](int64_t i) -> Expected<double> { return static_cast<double>(i); },
          [](double d) -> Expected<double> { return d; },
          [](const std::string& s) -> Expected<double> { return ParseFloat(s); },
          [](const StringList&) -> Expected<double> { return Fail(NotA("a number")); },
          [](Duration d) -> Expected<double> { return static_cast<double>(d.count()); },
      },
      v.rep());
}

Expected<Duration> ToDuration(const Value& v) {
  return std::visit(
      Overload{
          [](std::monostate) -> Expected<Duration> { return Duration(0); },
          [](bool) -> Expected<Duration> { return Fail(NotA("a duration")); },
          [](int64_t i) -> Expected<Duration> { return Duration(i); },
          [](double d) -> Expected<Duration> {
            if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) {
              return Fail(Error("config: duration out of range"));
            }
            return Duration(static_cast<int64_t>(d));
          },
          [](const std::string& s) -> Expected<Duration> {
            // A bare integer counts in nanoseconds, like an integer value.
            if (auto i = ParseInt(s)) return Duration(*i);
            // Reached when the text is not a plain integer, such as "1.5h". Empty text fails here
            // too, unlike an empty Value, which is zero.
            return ParseDuration(s);
          },
          [](const StringList&) -> Expected<Duration> { return Fail(NotA("a duration")); },
          [](Duration d) -> Expected<Duration> { return d; },
      },
      v.rep());
}

// Only white space separates items, so "a,b" is one item and " a  b " gives "a" and "b". A stored
// number or bool is an error, while the same scalar held as text, as YAML gives it, becomes a list
// of one.
Expected<StringList> ToStringList(const Value& v) {
  if (const auto* l = std::get_if<StringList>(&v.rep())) return *l;
  if (const auto* s = std::get_if<std::string>(&v.rep())) {
    StringList out;
    size_t i = 0;
    auto space = [](char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (i < s->size()) {
      while (i < s->size() && space((*s)[i])) i++;
      size_t j = i;
      while (j < s->size() && !space((*s)[j])) j++;
      // Trailing white space leaves i and j both at the end; without this test it would add an
      // empty item.
      if (j > i) out.emplace_back(s->substr(i, j - i));
      i = j;
    }
    return out;
  }
  if (!v.has_value()) return StringList{};
  return Fail(NotA("a list"));
}

}  // namespace corvex::config
