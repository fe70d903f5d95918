// Back-off strategies: the delays between repeated attempts at one peer.
//
// The exponential strategy's n-th delay (n from 0) starts from d = time_unit × base^n + offset
// and is randomised with full jitter: `min` when d is at most `min`, otherwise `min` plus a
// uniformly random duration below min(d, max) − min. With min 10 s, max 1 h, base 5 and a
// time unit of 1 s, the first two delays are 10 s, then they are drawn from [10 s, 25 s),
// [10 s, 125 s), [10 s, 625 s), [10 s, 3125 s) and from then on [10 s, 3600 s).
//
// Thread safety: a strategy is used by one thread at a time (its owner locks); the random
// source may be shared by any number of strategies and threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>

#include "platform/sync/timer_service.h"

namespace corvex::libp2p::discovery {

using namespace std::chrono_literals;

// A pseudo-random source behind a lock.
class LockedRandom {
 public:
  explicit LockedRandom(uint64_t seed) : rng_(seed) {}
  // Uniform in [0, n); 0 when n is 0.
  uint64_t Below(uint64_t n);

 private:
  std::mutex mu_;
  std::mt19937_64 rng_;
};

class BackoffStrategy {
 public:
  virtual ~BackoffStrategy() = default;
  // The next delay; each call moves on by one attempt.
  virtual sync::Duration Delay() = 0;
  virtual void Reset() = 0;
};
using BackoffFactory = std::function<std::unique_ptr<BackoffStrategy>()>;

struct ExponentialBackoffParams {
  sync::Duration min = 10s, max = 1h;
  double base = 5;
  sync::Duration time_unit = 1s, offset = 0s;
};

sync::Duration FullJitter(sync::Duration d, sync::Duration min, sync::Duration max,
                          LockedRandom& rng);
// Strategies that share `rng`.
BackoffFactory ExponentialBackoff(ExponentialBackoffParams p, std::shared_ptr<LockedRandom> rng);

}  // namespace corvex::libp2p::discovery
