// Timer, Ticker and AfterFunc, on the shared TimerService thread.
//
// A Timer delivers the time once on C() after its duration; a Ticker delivers it every
// period. Both channels hold one value: a tick that finds the last one unread is
// dropped, so a slow reader sees at most one stale tick, never a backlog. Stop() and
// Reset() may be called from any thread; destroying a Timer or Ticker stops it.
//
// AfterFunc runs fn once after d on the service thread (keep it short, as with every
// TimerService callback) unless the returned handle is stopped first.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/sync/chan.h"
#include "platform/sync/timer_service.h"

namespace corvex::sync {

class Timer {
 public:
  explicit Timer(Duration d);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  Chan<TimePoint>& C() { return shared_->c; }
  // Stops the timer; true when this prevented it from firing.
  bool Stop();
  // Re-arms the timer for d from now; true when it had been pending. A value that
  // fired before the Reset and was not read is drained, so C() next yields the new fire.
  bool Reset(Duration d);

 private:
  struct Shared {
    Chan<TimePoint> c{1};
    std::mutex mu;
    // Bumped by Stop and Reset: a fire already under way for an older arming (the
    // service had taken it, so Cancel could not) sends nothing.
    uint64_t generation = 0;
  };
  void ArmLocked(Duration d);  // mu_ held
  std::shared_ptr<Shared> shared_;
  std::mutex mu_;
  TimerService::Id id_ = 0;
};

class Ticker {
 public:
  explicit Ticker(Duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  Chan<TimePoint>& C() { return shared_->c; }
  void Stop();
  // New period, counted from now.
  void Reset(Duration period);

 private:
  struct Shared {
    Chan<TimePoint> c{1};
    std::mutex mu;
    TimerService::Id id = 0;
    Duration period{};
    uint64_t generation = 0;  // ticks scheduled under an older period are ignored
    bool stopped = false;
  };
  static void ScheduleNext(const std::shared_ptr<Shared>& s, TimePoint at, uint64_t gen);
  std::shared_ptr<Shared> shared_;
};

class FuncTimer {
 public:
  FuncTimer(Duration d, std::function<void()> fn);
  FuncTimer(const FuncTimer&) = delete;
  FuncTimer& operator=(const FuncTimer&) = delete;
  // True when this prevented fn from running.
  bool Stop();

 private:
  TimerService::Id id_;
};

inline std::unique_ptr<FuncTimer> AfterFunc(Duration d, std::function<void()> fn) {
  return std::make_unique<FuncTimer>(d, std::move(fn));
}

}  // namespace corvex::sync
