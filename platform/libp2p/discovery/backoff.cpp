/*
 * Turns a count of attempts into a randomised delay. The factory from ExponentialBackoff makes
 * strategies that each count their own attempts but draw from one locked generator; Delay computes
 * the raw exponential value and FullJitter bounds and randomises it.
 */
#include "platform/libp2p/discovery/backoff.h"

#include <cmath>

namespace corvex::libp2p::discovery {

uint64_t LockedRandom::Below(uint64_t n) {
  if (n == 0) return 0;
  std::lock_guard lock(mu_);
  // The distribution includes both ends, hence n - 1, which would wrap round for the n of 0
  // handled above.
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_);
}

sync::Duration FullJitter(sync::Duration d, sync::Duration min, sync::Duration max,
                          LockedRandom& rng) {
  if (d <= min) return min;
  auto span = std::min(d, max) - min;
  if (span <= sync::Duration::zero()) return min;
  return min + sync::Duration(static_cast<sync::Duration::rep>(
                   rng.Below(static_cast<uint64_t>(span.count()))));
}

namespace {

class Exponential : public BackoffStrategy {
 public:
  Exponential(ExponentialBackoffParams p, std::shared_ptr<LockedRandom> rng)
      : p_(p), rng_(std::move(rng)) {}
  sync::Duration Delay() override {
    // Computed in floating point and bounded before it goes back to ticks: base^n soon
    // leaves every integer type, and above `max` the jitter bounds it anyway.
    long double units = std::pow(static_cast<long double>(p_.base), attempt_++);
    long double ticks = units * static_cast<long double>(p_.time_unit.count()) +
                        static_cast<long double>(p_.offset.count());
    // Twice max still lies above max, so this cap does not narrow the jitter's range. With the
    // default parameters attempt 6 gives 5^6 = 15625 s, cut to 7200 s, and the draw is from [10 s,
    // 3600 s).
    long double cap = static_cast<long double>(p_.max.count()) * 2;
    sync::Duration d(static_cast<sync::Duration::rep>(std::min(ticks, cap)));
    return FullJitter(d, p_.min, p_.max, *rng_);
  }
  void Reset() override { attempt_ = 0; }

 private:
  const ExponentialBackoffParams p_;
  std::shared_ptr<LockedRandom> rng_;
  int attempt_ = 0;
};

}  // namespace

BackoffFactory ExponentialBackoff(ExponentialBackoffParams p, std::shared_ptr<LockedRandom> rng) {
  return [p, rng] { return std::make_unique<Exponential>(p, rng); };
}

}  // namespace corvex::libp2p::discovery
