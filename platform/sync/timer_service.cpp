#include "platform/sync/timer_service.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace corvex::sync {

struct TimerService::Impl {
  std::mutex mu;
  std::condition_variable cv;
  // Ordered by time, then by id so that equal times run in scheduling order.
  std::map<std::pair<TimePoint, Id>, std::function<void()>> queue;
  std::unordered_map<Id, TimePoint> when_of;
  Id next_id = 1;
  bool stop = false;
  std::jthread thread;  // runs for the life of the process: the service is never destroyed

  void Loop() {
    std::unique_lock<std::mutex> lock(mu);
    while (!stop) {
      if (queue.empty()) {
        cv.wait(lock);
        continue;
      }
      auto it = queue.begin();
      // A copy: Cancel may free the node while we wait.
      const TimePoint when = it->first.first;
      if (Clock::now() < when) {
        cv.wait_until(lock, when);
        continue;
      }
      auto fn = std::move(it->second);
      when_of.erase(it->first.second);
      queue.erase(it);
      lock.unlock();
      fn();
      lock.lock();
    }
  }
};

TimerService& TimerService::Get() {
  // Never destroyed: callbacks may be scheduled from static destructors.
  static TimerService* service = new TimerService();
  return *service;
}

TimerService::TimerService() : impl_(new Impl) {
  try {
    impl_->thread = std::jthread([this] { impl_->Loop(); });
  } catch (...) {
    // No thread to be had: Get fails now and tries again on its next call.
    delete impl_;
    throw;
  }
}

TimerService::~TimerService() = default;

TimerService::Id TimerService::Schedule(TimePoint when, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Id id = impl_->next_id++;
  bool first = impl_->queue.empty() || when < impl_->queue.begin()->first.first;
  impl_->queue.emplace(std::make_pair(when, id), std::move(fn));
  impl_->when_of.emplace(id, when);
  if (first) impl_->cv.notify_one();
  return id;
}

bool TimerService::Cancel(Id id) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->when_of.find(id);
  if (it == impl_->when_of.end()) return false;
  impl_->queue.erase(std::make_pair(it->second, id));
  impl_->when_of.erase(it);
  return true;
}

}  // namespace corvex::sync
