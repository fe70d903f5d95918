#include "platform/sync/task_group.h"

#include <condition_variable>
#include <deque>

namespace corvex::sync {

namespace {
// The group whose task the current thread runs, if any.
thread_local const TaskGroup* current_group = nullptr;
}  // namespace

TaskGroup::~TaskGroup() {
  RequestStop();
  Wait();
}

void TaskGroup::Go(std::function<void(std::stop_token)> fn) {
  std::vector<std::jthread> done;
  {
    std::lock_guard lock(mu_);
    ReapLocked(&done);
    running_count_++;
    running_.Add(1);
    auto it = tasks_.emplace(tasks_.end());
    // The thread may end before emplace returns: it finds its own entry through `it`,
    // which the lock taken here keeps valid until the thread object is in place.
    it->thread = std::jthread([this, it, fn = std::move(fn), token = stop_.get_token()] {
      current_group = this;
      fn(token);
      current_group = nullptr;
      std::lock_guard lock(mu_);
      finished_.push_back(it);
      running_count_--;
      running_.Done();
    });
  }
  // Joined outside the lock: these threads have ended or are about to, after their last
  // touch of the group.
  for (auto& t : done) {
    if (t.joinable()) t.join();
  }
}

void TaskGroup::ReapLocked(std::vector<std::jthread>* out) {
  for (auto it : finished_) {
    out->push_back(std::move(it->thread));
    tasks_.erase(it);
  }
  finished_.clear();
}

void TaskGroup::RequestStop() { stop_.request_stop(); }

void TaskGroup::Wait() {
  const auto self = std::this_thread::get_id();
  for (;;) {
    std::vector<std::jthread> joining;
    {
      std::lock_guard lock(mu_);
      ReapLocked(&joining);
      // An entry whose thread is taken here stays in the list until the thread reports
      // its end, since the thread finds its entry through its iterator.
      for (auto& task : tasks_) {
        if (task.thread.joinable() && task.thread.get_id() != self) {
          joining.push_back(std::move(task.thread));
        }
      }
    }
    if (joining.empty()) break;
    for (auto& t : joining) {
      if (t.joinable()) t.join();
    }
  }
  // Threads another Wait is joining meanwhile: wait for them to end too (not from inside
  // a task, whose own count never reaches zero).
  if (current_group != this) running_.Wait();
}

size_t TaskGroup::running() const {
  std::lock_guard lock(mu_);
  return running_count_;
}

namespace {

// Joins threads handed over by their own thread. It lives as long as the process (it is
// never destroyed, so objects released during static destruction may still use it); its
// own thread is a member, never detached.
class Joiner {
 public:
  static Joiner& Get() {
    static Joiner* joiner = new Joiner();
    return *joiner;
  }
  void Add(std::jthread t) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(t));
    }
    cv_.notify_one();
  }

 private:
  Joiner() : thread_([this] { Loop(); }) {}
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      std::jthread t = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      if (t.joinable()) t.join();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::jthread> queue_;
  std::jthread thread_;
};

}  // namespace

void JoinLater(std::jthread t) {
  if (!t.joinable()) return;
  if (t.get_id() != std::this_thread::get_id()) {
    t.join();
    return;
  }
  Joiner::Get().Add(std::move(t));
}

}  // namespace corvex::sync
