// WallTime: a point in wall-clock time with the zone offset it was taken in, or the zero
// time (year 1, the value of a time never set).
//
// Its text form is RFC 3339 with the fraction of a second written only as far as it has
// digits other than zero, and the zone as "Z" or "+hh:mm": 2024-03-14T09:26:53.12+01:00;
// the zero time is 0001-01-01T00:00:00Z.
//
// Thread safety: a plain value type.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace corvex::relay::common {

class WallTime {
 public:
  WallTime() = default;  // the zero time
  // `t` in the local zone of this process.
  static WallTime Local(std::chrono::system_clock::time_point t);
  static WallTime Now() { return Local(std::chrono::system_clock::now()); }
  // `t` at a given zone offset.
  static WallTime At(std::chrono::system_clock::time_point t, int offset_seconds);

  bool IsZero() const { return !set_; }
  std::chrono::system_clock::time_point time() const { return time_; }
  int offset_seconds() const { return offset_; }
  std::string RFC3339Nano() const;

  friend bool operator==(const WallTime&, const WallTime&) = default;

 private:
  std::chrono::system_clock::time_point time_{};
  int offset_ = 0;
  bool set_ = false;
};

}  // namespace corvex::relay::common
