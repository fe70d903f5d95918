/*
 * Mark and Tick write the count and averages and then refresh one cached MeterSnapshot, so readers
 * just copy finished figures under a shared lock. NewMeter puts each running meter into the
 * arbiter's set, and the arbiter's loop calls Tick on the meters in it. The set holds shared
 * pointers, so a meter lives on after its callers drop it, until Stop takes it out.
 */
#include "chain/metrics/meter.h"

#include <mutex>
#include <set>
#include <stdexcept>

#include "chain/metrics/enabled.h"
#include "chain/metrics/registry.h"
#include "platform/sync/task_group.h"
#include "platform/sync/timer.h"

namespace corvex::metrics {

namespace {

// The one ticker thread that ages every running meter's averages.
struct Arbiter {
  // Guards started, meters and the setting of ticker; the loop shares it while ticking, so Stop
  // cannot erase a meter in mid-iteration.
  std::shared_mutex mu;
  bool started = false;
  std::set<std::shared_ptr<StandardMeter>> meters;
  std::unique_ptr<sync::Ticker> ticker;
  sync::TaskGroup tasks;  // the ticker thread; never joined, as the arbiter never goes

  void Loop() {
    for (;;) {
      if (!ticker->C().Recv()) return;
      std::shared_lock lock(mu);
      for (const auto& m : meters) m->Tick();
    }
  }
};

Arbiter& TheArbiter() {
  static auto* a = new Arbiter;  // lives, with its thread, for the whole process
  return *a;
}

}  // namespace

void MeterSnapshot::Mark(int64_t) { throw std::logic_error("Mark called on a MeterSnapshot"); }
std::shared_ptr<Meter> MeterSnapshot::Snapshot() const {
  return std::make_shared<MeterSnapshot>(*this);
}

std::shared_ptr<Meter> NilMeter::Snapshot() const { return std::make_shared<NilMeter>(); }

StandardMeter::StandardMeter()
    : a1_(AlphaForMinutes(1)),
      a5_(AlphaForMinutes(5)),
      a15_(AlphaForMinutes(15)),
      start_time_(sync::Clock::now()) {}

int64_t StandardMeter::Count() const {
  std::shared_lock lock(lock_);
  return snapshot_.count_;
}
double StandardMeter::Rate1() const {
  std::shared_lock lock(lock_);
  return snapshot_.rate1_;
}
double StandardMeter::Rate5() const {
  std::shared_lock lock(lock_);
  return snapshot_.rate5_;
}
double StandardMeter::Rate15() const {
  std::shared_lock lock(lock_);
  return snapshot_.rate15_;
}
double StandardMeter::RateMean() const {
  std::shared_lock lock(lock_);
  return snapshot_.rate_mean_;
}
std::shared_ptr<Meter> StandardMeter::Snapshot() const {
  std::shared_lock lock(lock_);
  return std::make_shared<MeterSnapshot>(snapshot_);
}

void StandardMeter::Mark(int64_t n) {
  std::unique_lock lock(lock_);
  if (stopped_) return;
  snapshot_.count_ += n;
  a1_.Update(n);
  a5_.Update(n);
  a15_.Update(n);
  UpdateSnapshotLocked();
}

// The caller holds lock_ exclusively. The mean covers the meter's whole life: 300 events, 20
// seconds after construction, give 15 per second.
void StandardMeter::UpdateSnapshotLocked() {
  snapshot_.rate1_ = a1_.Rate();
  snapshot_.rate5_ = a5_.Rate();
  snapshot_.rate15_ = a15_.Rate();
  double secs = std::chrono::duration<double>(sync::Clock::now() - start_time_).count();
  snapshot_.rate_mean_ = static_cast<double>(snapshot_.count_) / secs;
}

void StandardMeter::Tick() {
  std::unique_lock lock(lock_);
  a1_.Tick();
  a5_.Tick();
  a15_.Tick();
  UpdateSnapshotLocked();
}

// The meter's lock is released before the arbiter's is taken. The loop takes them in the order
// arbiter, then meter, so holding both here the other way round could deadlock.
void StandardMeter::Stop() {
  bool was_stopped;
  {
    std::unique_lock lock(lock_);
    was_stopped = stopped_;
    stopped_ = true;
  }
  // Only the call that set the flag goes on to search the set, so repeated calls are harmless.
  if (was_stopped) return;
  Arbiter& a = TheArbiter();
  std::unique_lock lock(a.mu);
  for (auto it = a.meters.begin(); it != a.meters.end(); ++it) {
    if (it->get() == this) {
      a.meters.erase(it);
      break;
    }
  }
}

std::shared_ptr<Meter> NewMeter() {
  if (!Enabled()) return std::make_shared<NilMeter>();
  auto m = std::make_shared<StandardMeter>();
  Arbiter& a = TheArbiter();
  std::unique_lock lock(a.mu);
  a.meters.insert(m);
  if (!a.started) {
    a.started = true;
    // The ticker must exist before the thread starts, because Loop uses it at once and without the
    // lock.
    a.ticker = std::make_unique<sync::Ticker>(std::chrono::nanoseconds(kTickIntervalNanos));
    // Without a thread the meters do not tick; the next meter made tries again.
    if (!a.tasks.Go([&a] { a.Loop(); })) {
      a.started = false;
      a.ticker.reset();
    }
  }
  return m;
}

std::shared_ptr<Meter> NewRegisteredMeter(const std::string& name, Registry* r) {
  auto m = NewMeter();
  (void)(r ? r : &DefaultRegistry())->Register(name, m);
  return m;
}

bool ArbiterStarted() {
  Arbiter& a = TheArbiter();
  std::shared_lock lock(a.mu);
  return a.started;
}

}  // namespace corvex::metrics
