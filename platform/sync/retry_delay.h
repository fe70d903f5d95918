// RetryDelay: the pause before the next try of something that keeps failing: `first`, then
// twice the last pause each time, never more than `max`; Reset starts the series again.
// Wait sleeps the next pause on a Context, so an interrupt ends a retry loop at once:
//
//   sync::RetryDelay delay(std::chrono::seconds(1), std::chrono::seconds(30));
//   while (!(st = Attempt())) {
//     if (!delay.Wait(ctx)) return Fail(ctx.Err());   // cancelled while waiting
//   }
//
// Thread safety: a value; one thread at a time.
#pragma once

#include <chrono>

#include "platform/sync/context.h"

namespace corvex::sync {

class RetryDelay {
 public:
  explicit RetryDelay(std::chrono::milliseconds first,
                      std::chrono::milliseconds max = std::chrono::milliseconds::max())
      : first_(first), max_(max < first ? first : max) {}

  std::chrono::milliseconds Next() {
    if (next_.count() == 0) {
      next_ = first_;
    } else {
      next_ = next_ > max_ / 2 ? max_ : next_ * 2;
    }
    return next_;
  }
  void Reset() { next_ = std::chrono::milliseconds(0); }

  // Sleeps Next() unless ctx is cancelled first; true when the whole pause passed.
  bool Wait(const Context& ctx) { return SleepFor(ctx, Next()); }

 private:
  std::chrono::milliseconds first_, max_;
  std::chrono::milliseconds next_{0};
};

}  // namespace corvex::sync
