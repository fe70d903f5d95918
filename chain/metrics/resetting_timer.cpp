/*
 * Collects durations under a lock and turns them into a mean and percentile values once they are
 * taken out. The live timer appends; its Snapshot swaps the list into a separate object, which
 * sorts and computes in Calc, on demand and without a lock. Mean reuses the last Calc, while
 * Percentiles runs it again for the list it is given.
 */
#include "chain/metrics/resetting_timer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "chain/metrics/enabled.h"
#include "chain/metrics/registry.h"

namespace corvex::metrics {

// Sorts the list ascending, then refills both the mean and the boundaries; an empty list leaves a
// mean of 0 and one zero duration per percentile.
void ResettingTimerSnapshot::Calc(const std::vector<double>& percentiles) {
  std::sort(values_.begin(), values_.end());
  const size_t count = values_.size();
  threshold_boundaries_.assign(percentiles.size(), Nanos(0));
  mean_ = 0;
  if (count > 0) {
    // Floating point, because an integer total of nanoseconds could overflow.
    long double sum = 0;
    for (auto v : values_) sum += static_cast<long double>(v.count());
    mean_ = static_cast<double>(sum / static_cast<long double>(count));
    for (size_t i = 0; i < percentiles.size(); i++) {
      double p = percentiles[i];
      if (count == 1) {
        threshold_boundaries_[i] = values_[0];
        continue;
      }
      // A negative percentile counts down from 100. With 4 values, 50 gives floor(2.5) = 2, less
      // 1, so index 1; -50 also becomes 50 but skips the subtraction and gives index 2.
      double a = p >= 0 ? p : 100 + p;
      double pos = std::floor(a / 100 * static_cast<double>(count) + 0.5);
      if (p >= 0 && pos > 0) pos -= 1;
      // A percentile outside [-100, 100] would index outside the list: clamp it.
      pos = std::clamp(pos, 0.0, static_cast<double>(count - 1));
      threshold_boundaries_[i] = values_[static_cast<size_t>(pos)];
    }
  }
  calculated_ = true;
}

double ResettingTimerSnapshot::Mean() {
  if (!calculated_) Calc({});
  return mean_;
}

std::vector<Nanos> ResettingTimerSnapshot::Percentiles(const std::vector<double>& percentiles) {
  Calc(percentiles);
  return threshold_boundaries_;
}

std::shared_ptr<ResettingTimer> ResettingTimerSnapshot::Snapshot() {
  return std::make_shared<ResettingTimerSnapshot>(*this);
}
void ResettingTimerSnapshot::Time(const std::function<void()>&) {
  throw std::logic_error("Time called on a ResettingTimerSnapshot");
}
void ResettingTimerSnapshot::Update(Nanos) {
  throw std::logic_error("Update called on a ResettingTimerSnapshot");
}
void ResettingTimerSnapshot::UpdateSince(sync::TimePoint) {
  throw std::logic_error("UpdateSince called on a ResettingTimerSnapshot");
}

double StandardResettingTimer::Mean() {
  throw std::logic_error("Mean called on a StandardResettingTimer");
}
std::vector<Nanos> StandardResettingTimer::Percentiles(const std::vector<double>&) {
  throw std::logic_error("Percentiles called on a StandardResettingTimer");
}

std::shared_ptr<ResettingTimer> StandardResettingTimer::Snapshot() {
  std::vector<Nanos> taken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The local list is empty, so the swap empties values_ in the same locked step: a concurrent
    // Update lands in this snapshot or in a later one, not in both.
    taken.swap(values_);
    values_.reserve(10);
  }
  return std::make_shared<ResettingTimerSnapshot>(std::move(taken));
}

void StandardResettingTimer::Time(const std::function<void()>& f) {
  auto start = sync::Clock::now();
  // If f throws, no duration is recorded.
  f();
  UpdateSince(start);
}

void StandardResettingTimer::Update(Nanos d) {
  std::lock_guard<std::mutex> lock(mu_);
  values_.push_back(d);
}

void StandardResettingTimer::UpdateSince(sync::TimePoint start) {
  Update(std::chrono::duration_cast<Nanos>(sync::Clock::now() - start));
}

std::vector<Nanos> StandardResettingTimer::Values() const {
  std::lock_guard<std::mutex> lock(mu_);
  return values_;
}

double NilResettingTimer::Mean() { throw std::logic_error("Mean called on a NilResettingTimer"); }
std::vector<Nanos> NilResettingTimer::Percentiles(const std::vector<double>&) {
  throw std::logic_error("Percentiles called on a NilResettingTimer");
}
std::shared_ptr<ResettingTimer> NilResettingTimer::Snapshot() {
  // An empty snapshot, not a nil timer, so that Mean and Percentiles on the result give zeros
  // instead of throwing.
  return std::make_shared<ResettingTimerSnapshot>(std::vector<Nanos>{});
}

std::shared_ptr<ResettingTimer> NewResettingTimer() {
  if (!Enabled()) return std::make_shared<NilResettingTimer>();
  return std::make_shared<StandardResettingTimer>();
}

// The caller gets the new timer even when the name is taken; the registry then keeps the earlier
// metric.
std::shared_ptr<ResettingTimer> NewRegisteredResettingTimer(const std::string& name, Registry* r) {
  auto t = NewResettingTimer();
  (void)(r ? r : &DefaultRegistry())->Register(name, t);
  return t;
}

}  // namespace corvex::metrics
