/*
 * Builds wall-clock times with a fixed zone offset and writes them as RFC 3339 text. Local finds
 * the offset in force at that very instant and passes it to At, which marks the value as set.
 * RFC3339Nano uses the stored offset alone, so a later zone change does not alter the text.
 */
#include "relay/common/wall_time.h"

#include <fmt/format.h>

#include <ctime>

namespace corvex::relay::common {

WallTime WallTime::Local(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return At(t, static_cast<int>(tm.tm_gmtoff));
}

WallTime WallTime::At(std::chrono::system_clock::time_point t, int offset_seconds) {
  WallTime w;
  w.time_ = t;
  w.offset_ = offset_seconds;
  w.set_ = true;
  return w;
}

std::string WallTime::RFC3339Nano() const {
  if (!set_) return "0001-01-01T00:00:00Z";
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(time_.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 borrow a second: -500 ms gives 0 and
  // -500000000, then -1 and 500000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::time_t shifted = static_cast<std::time_t>(secs + offset_);
  std::tm tm{};
  gmtime_r(&shifted, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Nine-digit padding keeps leading zeros: 5 ms is 005000000 and ends as 005.
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    int off = offset_ < 0 ? -offset_ : offset_;
    out += fmt::format("{}{:02}:{:02}", offset_ < 0 ? '-' : '+', off / 3600, (off % 3600) / 60);
  }
  return out;
}

}  // namespace corvex::relay::common
