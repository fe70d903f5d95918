// TaskGroup: the one way the suite starts threads. Each task runs on its own std::jthread
// and gets the group's stop token; the group joins every thread it started, so no thread
// outlives it.
//
//   sync::TaskGroup tasks;
//   if (auto st = tasks.Go([](std::stop_token stop) { while (!stop.stop_requested()) ...; });
//       !st) ...;            // no thread: the system refused one (see Go)
//   ...
//   tasks.RequestStop();   // asks every task to end (they poll or wait on the token)
//   tasks.Wait();          // joins them all
//
// Threads that have finished are joined as new tasks start, so a long-lived group that
// runs one task per connection or per stream holds only the threads still running.
//
// Destroying a group on one of its own threads is safe: an object that owns a group may
// be let go by one of the group's tasks (the last reference to a connection dropped in
// its own receive handler, or held by a task's captures). The destructor then asks every
// task to stop, joins every other thread, and hands the calling thread to a process-wide
// reaper that joins it once it has ended; the task goes on running to its end and must
// not touch the destroyed owner any more. A task's captures are released on its own
// thread while it still counts as running, and no join of the group's (the destructor,
// Wait, a Go that reaps finished threads) ever targets the calling thread.
//
// A thread that owns its own std::jthread and may be the one to destroy it hands it to
// JoinLater instead of detaching it.
//
// Thread safety: every method may be called from any thread, tasks included. Wait called
// from inside a task of the same group joins every other task and skips the caller's own
// thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/error/error.h"
#include "platform/sync/waitgroup.h"

namespace corvex::sync {

// The kind of error returned when the system refuses a new thread (the process's or the
// machine's limit on threads reached, or no memory for a stack).
extern const Error kErrThreadStart;  // "sync: cannot start a thread"

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a new thread. After RequestStop the task still starts, with its token
  // already stopped, so that work handed over is never silently lost.
  //
  // When the system refuses the thread (the process's or the machine's limit on threads,
  // or no memory for its stack), fn is destroyed unrun on the calling thread and an error
  // of kind kErrThreadStart is returned. That is a refusal for the caller to handle as its
  // work asks (drop the connection or stream, fail the request, fail the component's
  // Start), never an abort.
  [[nodiscard]] Status Go(std::function<void(std::stop_token)> fn);
  // For tasks that need no token.
  [[nodiscard]] Status Go(std::function<void()> fn) {
    return Go([fn = std::move(fn)](std::stop_token) { fn(); });
  }

  // Asks every task, running and later, to stop. Tasks see it on their tokens.
  void RequestStop();
  bool stop_requested() const { return stop_.stop_requested(); }
  std::stop_token stop_token() const { return stop_.get_token(); }

  // Joins every task started so far (and those they start meanwhile).
  void Wait();
  // Waits up to d for every task to finish; true when they all did. Joins nothing on
  // timeout: the threads stay the group's.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) {
    if (!running_.WaitFor(d)) return false;
    Wait();
    return true;
  }

  // Tasks started and not yet finished.
  size_t running() const;

 private:
  struct Task {
    std::jthread thread;
  };
  void ReapLocked(std::vector<std::jthread>* out);

  std::stop_source stop_;
  WaitGroup running_;
  mutable std::mutex mu_;
  std::list<Task> tasks_;                            // started, not yet reaped
  std::vector<std::list<Task>::iterator> finished_;  // ended, to be joined
  size_t running_count_ = 0;
};

// Where Go reports the threads the system refused, for the program's log: the first at
// once, then at most one line a minute, which counts those refused since the last line
// (a LineLimiter shared by every group of the process), so that a flood of refusals costs
// no disk. Until a program sets its own, the line goes to standard error. The report runs
// on the thread whose Go was refused, perhaps under the caller's locks: it only logs.
using ThreadRefusalReport = std::function<void(const std::string& line)>;
void SetThreadRefusalReport(ThreadRefusalReport report);

// Joins t, or, when called on t's own thread, hands it to a process-wide joiner thread
// that joins it once it has ended. For objects that own their thread and may be destroyed
// on it.
void JoinLater(std::jthread t);

}  // namespace corvex::sync
