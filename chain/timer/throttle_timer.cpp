#include "chain/timer/throttle_timer.h"

namespace corvex::timer {

ThrottleTimer::ThrottleTimer(std::string name, sync::Duration period)
    : name_(std::move(name)), state_(std::make_shared<State>()) {
  state_->dur = period;
}

ThrottleTimer::~ThrottleTimer() {
  if (!stopped_) Stop();
}

void ThrottleTimer::ArmLocked(const std::shared_ptr<State>& s) {
  std::weak_ptr<State> weak = s;
  s->timer = sync::TimerService::Get().Schedule(sync::Clock::now() + s->dur, [weak] {
    if (auto st = weak.lock()) FireRoutine(st);
  });
}

void ThrottleTimer::FireRoutine(const std::shared_ptr<State>& s) {
  std::lock_guard<std::mutex> lock(s->mtx);
  s->timer = 0;
  if (!s->is_set) return;  // unset while this expiry was on its way
  // One attempt, without waiting: to a receiver waiting now, else see quit, else retry
  // one period later.
  if (s->ch.TrySend(Signal{})) {
    s->is_set = false;
    return;
  }
  if (s->quit.load()) return;
  ArmLocked(s);
}

void ThrottleTimer::Set() {
  std::lock_guard<std::mutex> lock(state_->mtx);
  if (state_->is_set || state_->quit.load()) return;
  state_->is_set = true;
  ArmLocked(state_);
}

void ThrottleTimer::Unset() {
  std::lock_guard<std::mutex> lock(state_->mtx);
  state_->is_set = false;
  if (state_->timer != 0) sync::TimerService::Get().Cancel(state_->timer);
  state_->timer = 0;
}

bool ThrottleTimer::Stop() {
  stopped_ = true;
  // quit first, so an expiry running right now sees it and does not re-arm.
  state_->quit.store(true);
  std::lock_guard<std::mutex> lock(state_->mtx);
  bool armed = state_->timer != 0 && sync::TimerService::Get().Cancel(state_->timer);
  state_->timer = 0;
  return armed;
}

}  // namespace corvex::timer
