/*
 * Turns TimerService callbacks into sends on a channel. A Timer or Ticker callback holds a weak
 * reference to the shared state and the generation it was scheduled under, so one that outlives
 * its object or its arming sends nothing. A Ticker's callback schedules its own successor, which
 * takes the service's lock inside the shared one; this works because the service runs callbacks
 * with its lock released.
 */
#include "platform/sync/timer.h"

namespace corvex::sync {

Timer::Timer(Duration d) : shared_(std::make_shared<Shared>()) {
  std::lock_guard<std::mutex> lock(mu_);
  ArmLocked(d);
}

Timer::~Timer() { Stop(); }

void Timer::ArmLocked(Duration d) {
  std::weak_ptr<Shared> weak = shared_;
  uint64_t gen;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    gen = shared_->generation;
  }
  id_ = TimerService::Get().Schedule(Clock::now() + d, [weak, gen] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->generation == gen) s->c.TrySend(Clock::now());
  });
}

bool Timer::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  bool pending = id_ && TimerService::Get().Cancel(id_);
  id_ = 0;
  std::lock_guard<std::mutex> shared_lock(shared_->mu);
  shared_->generation++;
  return pending;
}

bool Timer::Reset(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  bool pending = id_ && TimerService::Get().Cancel(id_);
  {
    // Bump and drain share one lock hold: an older fire has either sent already, and is drained,
    // or finds a newer generation.
    std::lock_guard<std::mutex> shared_lock(shared_->mu);
    shared_->generation++;
    shared_->c.TryRecv();
  }
  ArmLocked(d);
  return pending;
}

Ticker::Ticker(Duration period) : shared_(std::make_shared<Shared>()) { Reset(period); }

Ticker::~Ticker() { Stop(); }

void Ticker::ScheduleNext(const std::shared_ptr<Shared>& s, TimePoint at, uint64_t gen) {
  std::weak_ptr<Shared> weak = s;
  s->id = TimerService::Get().Schedule(at, [weak, at, gen] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->stopped || s->generation != gen) return;
    s->c.TrySend(Clock::now());
    // Next tick on the fixed grid, skipping ticks that are already late.
    TimePoint next = at + s->period;
    TimePoint now = Clock::now();
    // With at 100, period 10 and now 137, 110 has passed and 37 % 10 is 7, so next is 137 + 10 - 7
    // = 140.
    if (next <= now) next = now + s->period - (now - at) % s->period;
    ScheduleNext(s, next, gen);
  });
}

void Ticker::Stop() {
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->stopped = true;
  if (shared_->id) TimerService::Get().Cancel(shared_->id);
  shared_->id = 0;
}

void Ticker::Reset(Duration period) {
  // A zero period would divide by zero in ScheduleNext's remainder.
  if (period <= Duration::zero()) period = Duration(1);
  std::lock_guard<std::mutex> lock(shared_->mu);
  if (shared_->id) TimerService::Get().Cancel(shared_->id);
  shared_->stopped = false;
  shared_->period = period;
  shared_->generation++;
  ScheduleNext(shared_, Clock::now() + period, shared_->generation);
}

// Destroying the handle does not cancel fn.
FuncTimer::FuncTimer(Duration d, std::function<void()> fn)
    : id_(TimerService::Get().Schedule(Clock::now() + d, std::move(fn))) {}

bool FuncTimer::Stop() { return TimerService::Get().Cancel(id_); }

}  // namespace corvex::sync
