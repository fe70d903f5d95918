#include "platform/sync/task_group.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>

#include "platform/sync/line_limiter.h"
#include "platform/sync/timer_service.h"

namespace corvex::sync {

const Error kErrThreadStart("sync: cannot start a thread");

namespace {
// The group whose task the current thread runs, if any.
thread_local const TaskGroup* current_group = nullptr;
// Set by the destructor of the current thread's own group, run on this thread: the task
// must not report its end to the group, which is gone.
thread_local const TaskGroup* destroyed_group = nullptr;

struct RefusalLog {
  std::mutex mu;
  ThreadRefusalReport report;
  LineLimiter limiter{{.burst = 1, .interval = std::chrono::minutes(1)}};
};

RefusalLog& TheRefusalLog() {
  static auto* log = new RefusalLog();  // never destroyed: threads may be refused at exit
  return *log;
}

void ReportRefusal(const Error& err) {
  RefusalLog& log = TheRefusalLog();
  auto admitted = log.limiter.Admit("thread");
  if (!admitted.write) return;
  std::string line = err.message();
  if (admitted.suppressed > 0) {
    line += " (" + std::to_string(admitted.suppressed) + " more refused since the last line)";
  }
  ThreadRefusalReport report;
  {
    std::lock_guard lock(log.mu);
    report = log.report;
  }
  if (report) return report(line);
  line += '\n';
  for (std::string_view rest = line; !rest.empty();) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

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

Status TaskGroup::Go(std::function<void(std::stop_token)> fn) {
  std::vector<std::jthread> done;
  // The task stays ours until its thread has started and takes it over: when the thread
  // cannot be made, the task is destroyed here, after the lock is released, since its
  // captures may do anything (start a task of this group, let go of the group's owner).
  auto task = std::make_unique<std::function<void(std::stop_token)>>(std::move(fn));
  Error refused;
  try {
    // The process's own threads that tasks come to need (the joiner, and the timer service
    // behind every deadline and ticker) start with the first task, not when first needed,
    // which may be when no thread can be had.
    Joiner::Get();
    TimerService::Get();
  } catch (const std::exception& e) {
    refused = Error::OfKind(kErrThreadStart, kErrThreadStart.message() + ": " + e.what());
  }
  if (!refused) {
    std::lock_guard lock(mu_);
    ReapLocked(&done);
    running_count_++;
    running_.Add(1);
    auto it = tasks_.emplace(tasks_.end());
    // The thread may end before emplace returns: it finds its own entry through `it`,
    // which the lock taken here keeps valid until the thread object is in place.
    auto* raw = task.get();
    try {
      it->thread = std::jthread([this, it, raw, token = stop_.get_token()] {
        std::unique_ptr<std::function<void(std::stop_token)>> fn(raw);
        current_group = this;
        (*fn)(token);
        // The task's captures go here, while the thread still counts as the group's: one
        // of them may hold the last reference to the group's owner.
        fn.reset();
        current_group = nullptr;
        if (destroyed_group == this) {
          destroyed_group = nullptr;  // the group went during the task, on this thread
          return;
        }
        std::lock_guard lock(mu_);
        finished_.push_back(it);
        running_count_--;
        running_.Done();
      });
      task.release();  // the thread owns it now
    } catch (const std::exception& e) {
      // std::system_error when the system refuses a thread, std::bad_alloc when even the
      // thread's bookkeeping finds no memory: the task never ran and never will.
      tasks_.erase(it);
      running_count_--;
      running_.Done();
      refused = Error::OfKind(kErrThreadStart, kErrThreadStart.message() + ": " + e.what());
    }
  }
  // Joined outside the lock: these threads have ended or are about to, after their last
  // touch of the group. One of them may be this very thread, when a task's captures start
  // a task as they are destroyed: JoinLater never joins its caller.
  for (auto& t : done) JoinLater(std::move(t));
  task.reset();
  if (!refused) return {};
  ReportRefusal(refused);
  return Fail(std::move(refused));
}

void TaskGroup::ReapLocked(std::vector<std::jthread>* out) {
  for (auto it : finished_) {
    out->push_back(std::move(it->thread));
    tasks_.erase(it);
  }
  finished_.clear();
}

void SetThreadRefusalReport(ThreadRefusalReport report) {
  RefusalLog& log = TheRefusalLog();
  std::lock_guard lock(log.mu);
  log.report = std::move(report);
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

void JoinLater(std::jthread t) {
  if (!t.joinable()) return;
  if (t.get_id() != std::this_thread::get_id()) {
    t.join();
    return;
  }
  Joiner::Get().Add(std::move(t));
}

}  // namespace corvex::sync
