/*
 * Picks a unit from the size of a signed nanosecond count and writes the value with integer
 * arithmetic alone, so that no digit is lost to floating-point rounding.
 */
#include "relay/network/pubsub/duration_text.h"

#include <cstdint>

namespace corvex::relay::network::pubsub {

namespace {

// v as a decimal with `digits` fraction digits, trailing zeros (and a bare point) dropped.
std::string Decimal(uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; i++) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return out;
  std::string f = std::to_string(frac);
  // Puts back the leading zeros to_string drops: 1050000 ns in ms leaves frac 50000, padded to
  // "050000" and trimmed to "05", hence "1.05ms".
  f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  // Negates in unsigned arithmetic, since -n would overflow for the smallest int64_t.
  uint64_t u = n < 0 ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + Decimal(u, 3) + "\xC2\xB5s";
  if (u < 1000000000) return sign + Decimal(u, 6) + "ms";
  constexpr uint64_t kSecond = 1000000000;
  uint64_t secs = u / kSecond, frac = u % kSecond;
  uint64_t hours = secs / 3600, minutes = (secs / 60) % 60;
  // For 90.5 s, minutes is 1 and Decimal(30500000000, 9) gives "30.5", so the result is "1m30.5s".
  std::string s = Decimal((secs % 60) * kSecond + frac, 9) + "s";
  if (hours > 0) return sign + std::to_string(hours) + "h" + std::to_string(minutes) + "m" + s;
  if (minutes > 0) return sign + std::to_string(minutes) + "m" + s;
  return sign + s;
}

}  // namespace corvex::relay::network::pubsub
