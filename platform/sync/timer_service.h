// TimerService: one background thread that runs short callbacks at given times.
//
// Context deadlines, Timer, Ticker and AfterFunc all stand on it, so a program with
// thousands of pending deadlines keeps one thread for them. Callbacks run on the
// service's thread and must be short and must not block (cancel a context, TrySend on
// a channel, notify a condition variable); longer work belongs on a thread of its own.
//
// Thread safety: all methods may be called from any thread, callbacks included.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace corvex::sync {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

class TimerService {
 public:
  using Id = uint64_t;
  // The process-wide service; its thread starts on first use.
  static TimerService& Get();

  // Runs fn at `when` (at once if `when` has passed). Returns an id for Cancel.
  Id Schedule(TimePoint when, std::function<void()> fn);
  // Removes a pending callback; false when it already ran, is running, or never was.
  bool Cancel(Id id);

  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

 private:
  TimerService();
  ~TimerService();
  struct Impl;
  Impl* impl_;
};

}  // namespace corvex::sync
