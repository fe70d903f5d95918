// LoopQueue: the one queue an engine's event loop takes its work from.
//
// Every request to the loop is a task. Two kinds of hand-over feed it:
//   Handover  a rendezvous: the caller waits until the loop has taken its task (not until
//             the task has run). Any number of callers may wait at once.
//   Post      into one of the bounded lanes (RPCs read from peers, messages back from
//             validation): the caller waits only while that lane already holds its
//             capacity of tasks not yet taken.
// The loop takes tasks strictly in arrival order, whatever their kind, so no kind can
// starve another. Both hand-overs give up, with false and the task not queued, once their
// context has ended; the loop stops taking tasks once its own context has ended, and tasks
// still queued then are dropped.
//
// Thread safety: every method may be called from any thread; Next from one thread only.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/sync/context.h"

namespace corvex::relay::network::pubsub {

class LoopQueue {
 public:
  using Task = std::function<void()>;
  enum Lane : size_t { kIncoming = 0, kValidated = 1 };

  LoopQueue(size_t incoming_capacity, size_t validated_capacity)
      : capacity_{incoming_capacity, validated_capacity} {}
  LoopQueue(const LoopQueue&) = delete;
  LoopQueue& operator=(const LoopQueue&) = delete;

  bool Handover(const sync::Context& ctx, Task task) {
    auto item = std::make_shared<Item>();
    item->task = std::move(task);
    item->lane = kNone;
    auto wake = ctx.OnCancel([this] { WakeAll(); });
    std::unique_lock lock(mu_);
    bool taken = false;
    if (!ctx.Done()) {
      items_.push_back(item);
      loop_cv_.notify_one();
      taken_cv_.wait(lock, [&] { return item->taken || ctx.Done(); });
      taken = item->taken;
      if (!taken) Erase(item);
    }
    lock.unlock();
    ctx.RemoveOnCancel(wake);
    return taken;
  }

  bool Post(const sync::Context& ctx, Lane lane, Task task) {
    auto wake = ctx.OnCancel([this] { WakeAll(); });
    std::unique_lock lock(mu_);
    room_cv_.wait(lock, [&] { return ctx.Done() || queued_[lane] < capacity_[lane]; });
    bool ok = !ctx.Done();
    if (ok) {
      auto item = std::make_shared<Item>();
      item->task = std::move(task);
      item->lane = lane;
      items_.push_back(std::move(item));
      queued_[lane]++;
      loop_cv_.notify_one();
    }
    lock.unlock();
    ctx.RemoveOnCancel(wake);
    return ok;
  }

  // The next task, or nullopt once ctx has ended.
  std::optional<Task> Next(const sync::Context& ctx) {
    auto wake = ctx.OnCancel([this] { WakeAll(); });
    std::unique_lock lock(mu_);
    loop_cv_.wait(lock, [&] { return ctx.Done() || !items_.empty(); });
    std::optional<Task> out;
    if (!ctx.Done()) {
      auto item = std::move(items_.front());
      items_.pop_front();
      if (item->lane == kNone) {
        item->taken = true;
        taken_cv_.notify_all();
      } else {
        queued_[item->lane]--;
        room_cv_.notify_all();
      }
      out = std::move(item->task);
    }
    lock.unlock();
    ctx.RemoveOnCancel(wake);
    return out;
  }

 private:
  static constexpr size_t kNone = 2;
  struct Item {
    Task task;
    size_t lane;
    bool taken = false;
  };
  void Erase(const std::shared_ptr<Item>& item) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (*it == item) {
        items_.erase(it);
        return;
      }
    }
  }
  void WakeAll() {
    { std::lock_guard lock(mu_); }
    loop_cv_.notify_all();
    taken_cv_.notify_all();
    room_cv_.notify_all();
  }

  const std::array<size_t, 2> capacity_;
  std::mutex mu_;
  std::condition_variable loop_cv_, taken_cv_, room_cv_;
  std::deque<std::shared_ptr<Item>> items_;
  std::array<size_t, 2> queued_{0, 0};
};

}  // namespace corvex::relay::network::pubsub
