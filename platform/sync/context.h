// Context: a tree of cancellation with optional deadlines.
//
// A Context is a cheap handle; copies refer to the same node. Cancelling a node cancels
// every node below it, wakes every thread blocked in Wait or in a Chan receive bound to
// it, and runs its on-cancel callbacks (used to close sockets so that blocking reads
// end). A child's deadline is never later than its parent's.
//
//   auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(10));
//   ... pass ctx to blocking calls ...
//   cancel();   // always, when the work is over: it releases the node
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/error/error.h"
#include "platform/sync/timer_service.h"

namespace corvex::sync {

// Err() of a context that was cancelled, and of one whose deadline passed.
extern const Error kErrCanceled;          // "context canceled"
extern const Error kErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using CallbackId = uint64_t;

  // The background context: never cancelled, no deadline.
  Context();
  static Context Background() { return Context(); }

  // Whether the context has been cancelled (or its deadline passed).
  bool Done() const;
  // Blocks until the context is cancelled.
  void Wait() const;
  // Blocks until cancelled or until the time; true when cancelled.
  bool WaitUntil(TimePoint t) const;
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    return WaitUntil(Clock::now() + std::chrono::duration_cast<Duration>(d));
  }
  // ok() while not done; then kErrCanceled or kErrDeadlineExceeded.
  Error Err() const;
  std::optional<TimePoint> Deadline() const;

  // Runs fn once when the context is cancelled, on the cancelling thread, without any
  // lock held. If it is already cancelled, fn runs now, on this thread, and 0 is
  // returned. The background context never runs fn.
  CallbackId OnCancel(std::function<void()> fn) const;
  // Forgets a callback that has not run. Returns false when it ran or is running; when
  // another thread is running it, waits until it has returned, so that what the callback
  // refers to may be destroyed once this returns.
  bool RemoveOnCancel(CallbackId id) const;

  struct State;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                TimePoint deadline);
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;  // null for the background context
};

using CancelFunc = std::function<void()>;

// A child that is cancelled by the returned function or with its parent.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that is also cancelled at the deadline (or its parent's, if earlier).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
template <class Rep, class Period>
std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::duration<Rep, Period> d) {
  return WithDeadline(parent, Clock::now() + std::chrono::duration_cast<Duration>(d));
}

// Sleeps for d unless ctx is cancelled first; true when the whole time passed.
template <class Rep, class Period>
bool SleepFor(const Context& ctx, std::chrono::duration<Rep, Period> d) {
  return !ctx.WaitFor(d);
}

}  // namespace corvex::sync
