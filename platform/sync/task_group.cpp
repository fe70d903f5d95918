#include "platform/sync/task_group.h"

#include <condition_variable>
#include <deque>

namespace corvex::sync {

const Error kErrThreadStart("sync: cannot start a thread");

namespace {
// The group whose task the current thread runs, if any.
thread_local const TaskGroup* current_group = nullptr;
// Set by the destructor of the current thread's own group, run on this thread: the task
// must not report its end to the group, which is gone.
thread_local const TaskGroup* destroyed_group = nullptr;
}  // namespace

TaskGroup::~TaskGroup() {
  RequestStop();
  if (current_group != this) {
    Wait();
    return;
  }
  // On one of the group's own threads: join every other thread, then hand this one to
  // the reaper, which joins it once the task has run to its end.
  Wait();
  std::jthread self;
  {
    std::lock_guard lock(mu_);
    const auto id = std::this_thread::get_id();
    for (auto& task : tasks_) {
      if (task.thread.get_id() == id) self = std::move(task.thread);
    }
  }
  destroyed_group = this;
  current_group = nullptr;
  JoinLater(std::move(self));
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
    it->thread = std::jthread([this, it, fn = std::move(fn), token = stop_.get_token()]() mutable {
      current_group = this;
      fn(token);
      // The task's captures go here, while the thread still counts as the group's: one
      // of them may hold the last reference to the group's owner.
      fn = nullptr;
      current_group = nullptr;
      if (destroyed_group == this) {
        destroyed_group = nullptr;  // the group went during fn, on this thread
        return;
      }
      std::lock_guard lock(mu_);
      finished_.push_back(it);
      running_count_--;
      running_.Done();
    });
  }
  // Joined outside the lock: these threads have ended or are about to, after their last
  // touch of the group. One of them may be this very thread, when a task's captures start
  // a task as they are destroyed: JoinLater never joins its caller.
  for (auto& t : done) JoinLater(std::move(t));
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
    // A finished entry may be this very thread: the last reference to the group's owner
    // held by a task's captures, released after the task reported its end.
    for (auto& t : joining) JoinLater(std::move(t));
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
