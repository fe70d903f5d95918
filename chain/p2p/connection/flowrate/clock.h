// The coarse clock of the flow-rate monitor: time since a process-wide zero instant,
// always a multiple of 20 ms, and a way to sleep on it.
//
// The monitor reads time and sleeps only through a Clock, so tests drive it with a clock
// of their own (time that moves only when told to, sleeps that move it) and see exact
// sample boundaries.
//
// Thread safety: SystemClock() may be used from any thread.
#pragma once

#include <chrono>

namespace corvex::p2p::connection::flowrate {

using Duration = std::chrono::nanoseconds;

// The clock step: every time the monitor sees is a multiple of it.
inline constexpr Duration kClockRate = std::chrono::milliseconds(20);

// d rounded to the nearest multiple of m, halves away from zero.
Duration RoundTo(Duration d, Duration m);

class Clock {
 public:
  virtual ~Clock() = default;
  // Time since the zero instant, a multiple of kClockRate.
  virtual Duration Now() = 0;
  // Blocks the caller for about d.
  virtual void Sleep(Duration d) = 0;
  // The wall-clock time of the zero instant.
  virtual std::chrono::system_clock::time_point Zero() const = 0;
};

// The process's clock: its zero is the current time, rounded to 20 ms, when first used.
Clock& SystemClock();

}  // namespace corvex::p2p::connection::flowrate
