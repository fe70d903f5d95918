// Chan<T>: a bounded queue between threads, in the manner of a buffered channel.
//
//   Chan<Msg> q(512);            // a queue of 512 that holds up the sender
//   Chan<Msg> q(512, 256);       // ... and lets it go on once half is taken out
//   q.Send(ctx, msg);            // blocks while full; false when closed or ctx ends
//   q.TrySend(msg);              // never blocks; false when full ("full queue drops")
//   q.TrySendQuietly(msg);       // ... and leaves a sleeping receiver asleep
//   auto m = q.Recv(ctx);        // blocks for the next item; nullopt on cancel or close
//   auto m = q.RecvFor(ctx, 1s); // ... or when the time runs out
//
// Capacity 0 is a rendezvous: Send waits for a receiver, and TrySend succeeds only
// while a receiver is waiting. Close() wakes every waiter; sends fail after it, while
// receivers still drain what is queued and then get nullopt. Items are never lost: an
// item that TrySend refused was not taken, and a receiver that is woken by its context
// still takes an item that is already there.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/sync/context.h"

namespace corvex::sync {

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : cap_(capacity), resume_(capacity) {}
  // A channel whose senders, once they have waited for room, are woken when it holds no
  // more than `resume_at` items (<= capacity; capacity is the plain channel's every item
  // taken out): a producer that outruns its consumer then wakes once per run of
  // capacity - resume_at items rather than once per item.
  Chan(size_t capacity, size_t resume_at) : cap_(capacity), resume_(resume_at) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  size_t Cap() const { return cap_; }
  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }
  // Receivers blocked in Recv now (for a rendezvous: whether TrySend would be taken).
  size_t Waiting() const {
    std::lock_guard<std::mutex> lock(mu_);
    return waiting_;
  }
  bool Closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

  // Blocks until there is room (or a receiver, for capacity 0). False when the channel
  // is closed or ctx is cancelled first; the item is then not queued.
  bool Send(const Context& ctx, T item) {
    auto wake = ctx.OnCancel([this] { WakeAll(); });
    std::unique_lock<std::mutex> lock(mu_);
    send_cv_.wait(lock, [&] { return closed_ || ctx.Done() || HasRoom(); });
    bool ok = !closed_ && HasRoom();  // room wins over a cancel that came at the same time
    if (ok) {
      items_.push_back(std::move(item));
      recv_cv_.notify_one();
    }
    lock.unlock();
    ctx.RemoveOnCancel(wake);
    return ok;
  }
  bool Send(T item) { return Send(Context::Background(), std::move(item)); }

  // Queues the item only if that needs no waiting.
  bool TrySend(T item) { return TrySendWaking(std::move(item), true); }
  // As TrySend, but a receiver blocked in Recv is not woken for this item: it takes it
  // (and whatever came after it) when a later send wakes it, at Close, or when its own
  // deadline or context ends the wait. For a producer that hands items over in batches,
  // waking the receiver once per batch rather than once per item.
  bool TrySendQuietly(T item) { return TrySendWaking(std::move(item), false); }

  // The next item; nullopt when ctx is cancelled or the channel is closed and empty.
  std::optional<T> Recv(const Context& ctx) { return RecvUntil(ctx, std::nullopt); }
  std::optional<T> Recv() { return RecvUntil(Context::Background(), std::nullopt); }
  template <class Rep, class Period>
  std::optional<T> RecvFor(const Context& ctx, std::chrono::duration<Rep, Period> d) {
    return RecvUntil(ctx, Clock::now() + std::chrono::duration_cast<Duration>(d));
  }
  std::optional<T> RecvUntil(const Context& ctx, std::optional<TimePoint> deadline) {
    auto wake = ctx.OnCancel([this] { WakeAll(); });
    std::unique_lock<std::mutex> lock(mu_);
    waiting_++;
    if (cap_ == 0) send_cv_.notify_one();  // a rendezvous sender may go now
    auto ready = [&] { return !items_.empty() || closed_ || ctx.Done(); };
    if (deadline) {
      recv_cv_.wait_until(lock, *deadline, ready);
    } else {
      recv_cv_.wait(lock, ready);
    }
    waiting_--;
    std::optional<T> out;
    if (!items_.empty()) {
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      NotifySender();
    }
    lock.unlock();
    ctx.RemoveOnCancel(wake);
    return out;
  }

  // Takes an item only if one is queued now.
  std::optional<T> TryRecv() {
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    NotifySender();
    return out;
  }

  // Takes out every queued item for which `pred` holds (it runs under the queue's lock and
  // must not touch the queue); the number taken. Senders waiting for room may go.
  template <class Pred>
  size_t RemoveIf(Pred&& pred) {
    size_t n;
    {
      std::lock_guard<std::mutex> lock(mu_);
      n = std::erase_if(items_, pred);
    }
    if (n) send_cv_.notify_all();
    return n;
  }

  // Ends all sending; wakes every blocked sender and receiver. Closing twice is harmless.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    send_cv_.notify_all();
    recv_cv_.notify_all();
  }

 private:
  bool TrySendWaking(T item, bool wake) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || !HasRoom()) return false;
    items_.push_back(std::move(item));
    if (wake) recv_cv_.notify_one();
    return true;
  }
  // Called with mu_ held, after an item was taken out.
  void NotifySender() {
    if (resume_ >= cap_ || items_.size() <= resume_) send_cv_.notify_one();
  }
  // Called with mu_ held.
  bool HasRoom() const {
    if (cap_ == 0) return waiting_ > items_.size();
    return items_.size() < cap_;
  }
  void WakeAll() {
    // Taking the lock orders this wake-up after a waiter's predicate check.
    { std::lock_guard<std::mutex> lock(mu_); }
    send_cv_.notify_all();
    recv_cv_.notify_all();
  }

  const size_t cap_;
  const size_t resume_;  // == cap_: a sender is woken by every item taken out
  mutable std::mutex mu_;
  std::condition_variable send_cv_, recv_cv_;
  std::deque<T> items_;
  size_t waiting_ = 0;  // receivers blocked in RecvUntil
  bool closed_ = false;
};

}  // namespace corvex::sync
