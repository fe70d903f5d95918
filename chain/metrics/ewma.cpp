/*
 * Keeps the average in events per nanosecond and scales it to seconds in Rate. Updates gather in
 * an atomic counter outside the mutex, which guards just the rate and the first-tick flag.
 */
#include "chain/metrics/ewma.h"

#include <cmath>
#include <stdexcept>

#include "chain/metrics/enabled.h"

namespace corvex::metrics {

// 5.0 / 60.0 is the tick interval in minutes, so it must change together with kTickIntervalNanos.
double AlphaForMinutes(double minutes) { return 1 - std::exp(-5.0 / 60.0 / minutes); }

double StandardEWMA::Rate() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rate_ * 1e9;
}

std::shared_ptr<EWMA> StandardEWMA::Snapshot() const {
  return std::make_shared<EWMASnapshot>(Rate());
}

void StandardEWMA::Tick() {
  // Events that arrive after the exchange stay for the next tick.
  int64_t count = uncounted_.exchange(0);
  std::lock_guard<std::mutex> lock(mu_);
  // 300 events over 5e9 ns give 6e-8, which Rate reports as 60; an idle tick at alpha 0.08 then
  // leaves 55.2.
  double instant = static_cast<double>(count) / static_cast<double>(kTickIntervalNanos);
  if (init_) {
    rate_ += alpha_ * (instant - rate_);
  } else {
    init_ = true;
    rate_ = instant;
  }
}

std::shared_ptr<EWMA> EWMASnapshot::Snapshot() const {
  return std::make_shared<EWMASnapshot>(rate_);
}
void EWMASnapshot::Tick() { throw std::logic_error("Tick called on an EWMASnapshot"); }
void EWMASnapshot::Update(int64_t) { throw std::logic_error("Update called on an EWMASnapshot"); }

std::shared_ptr<EWMA> NilEWMA::Snapshot() const { return std::make_shared<NilEWMA>(); }

std::shared_ptr<EWMA> NewEWMA(double alpha) {
  if (!Enabled()) return std::make_shared<NilEWMA>();
  return std::make_shared<StandardEWMA>(alpha);
}
std::shared_ptr<EWMA> NewEWMA1() { return NewEWMA(AlphaForMinutes(1)); }
std::shared_ptr<EWMA> NewEWMA5() { return NewEWMA(AlphaForMinutes(5)); }
std::shared_ptr<EWMA> NewEWMA15() { return NewEWMA(AlphaForMinutes(15)); }

}  // namespace corvex::metrics
