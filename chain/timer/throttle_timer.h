// ThrottleTimer: turns any number of requests into at most one signal per period.
//
// The first Set arms the timer; later Sets before the signal add nothing, and the signal
// keeps its time. When the period expires the signal is offered on Ch(), a rendezvous
// channel, to an owner waiting there at that moment; if none is, it is offered again one
// period later, and again, until taken, Unset or Stop. Unset drops a pending signal; a
// later Set arms a fresh period. Stop is final.
//
// Thread safety: Set, Unset and Stop may be called from any thread and never wait long;
// the expiry runs on the shared TimerService thread and never blocks. Destroying the
// timer stops it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "platform/sync/chan.h"
#include "platform/sync/timer_service.h"

namespace corvex::timer {

class ThrottleTimer {
 public:
  using Signal = std::monostate;

  // `period` must be positive. The timer starts unarmed.
  ThrottleTimer(std::string name, sync::Duration period);
  ~ThrottleTimer();
  ThrottleTimer(const ThrottleTimer&) = delete;
  ThrottleTimer& operator=(const ThrottleTimer&) = delete;

  sync::Chan<Signal>& Ch() { return state_->ch; }
  const std::string& Name() const { return name_; }

  void Set();
  void Unset();
  // Whether the timer was armed.
  bool Stop();

 private:
  // Shared with the pending expiry callback, which may outlive a Stop that raced it.
  struct State {
    sync::Chan<Signal> ch{0};
    std::atomic<bool> quit{false};
    std::mutex mtx;
    sync::TimerService::Id timer = 0;  // 0 when disarmed
    bool is_set = false;
    sync::Duration dur{};
  };
  static void FireRoutine(const std::shared_ptr<State>& s);
  static void ArmLocked(const std::shared_ptr<State>& s);

  const std::string name_;
  std::shared_ptr<State> state_;
  bool stopped_ = false;
};

}  // namespace corvex::timer
