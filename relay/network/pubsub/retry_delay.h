// RetryDelay: the pause before the next try of something that keeps failing: `first`, then
// twice the last pause each time, never more than `max`; Reset starts the series again.
//
// Thread safety: a value; one thread at a time.
#pragma once

#include <algorithm>
#include <chrono>

namespace corvex::relay::network::pubsub {

class RetryDelay {
 public:
  RetryDelay(std::chrono::milliseconds first, std::chrono::milliseconds max)
      : first_(first), max_(max) {}
  std::chrono::milliseconds Next() {
    next_ = next_.count() == 0 ? first_ : std::min(next_ * 2, max_);
    return next_;
  }
  void Reset() { next_ = std::chrono::milliseconds(0); }

 private:
  std::chrono::milliseconds first_, max_;
  std::chrono::milliseconds next_{0};
};

}  // namespace corvex::relay::network::pubsub
