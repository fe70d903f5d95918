#include "chain/store/trie/duration_text.h"

#include <fmt/format.h>

namespace corvex::trie {
namespace {

// whole.fraction with `digits` fraction digits, trailing zeros (and a bare point) dropped.
std::string Fixed(uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string s = std::to_string(v / scale);
  std::string frac = fmt::format("{:0{}}", v % scale, digits);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) s += "." + frac;
  return s;
}

}  // namespace

std::string DurationText(int64_t nanoseconds) {
  if (nanoseconds == 0) return "0s";
  const bool neg = nanoseconds < 0;
  // The magnitude of the smallest value does not fit a signed number.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(nanoseconds) : static_cast<uint64_t>(nanoseconds);
  std::string s;
  if (u < 1000) {
    s = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    s = Fixed(u, 3) + "µs";
  } else if (u < 1000000000) {
    s = Fixed(u, 6) + "ms";
  } else {
    const uint64_t minute = 60ull * 1000000000ull, hour = 60 * minute;
    std::string secs = Fixed(u % minute, 9) + "s";
    if (u < minute) {
      s = secs;
    } else if (u < hour) {
      s = std::to_string(u / minute) + "m" + secs;
    } else {
      s = std::to_string(u / hour) + "h" + std::to_string(u % hour / minute) + "m" + secs;
    }
  }
  return neg ? "-" + s : s;
}

}  // namespace corvex::trie
