// WorkQueue: a fixed set of workers taking tasks from a bounded backlog. The one place
// where work that outside parties cause (a peer's request, a stream, a send) waits for a
// thread: a component sizes it once, and what does not fit is refused, not queued without
// end and not given a thread of its own.
//
//   sync::WorkQueue queue(4, 64);           // 4 workers, up to 64 tasks waiting
//   if (auto st = queue.Start(); !st) ...   // the component's Start fails with st.error()
//   if (!queue.TrySubmit([conn] { Serve(conn); })) ...  // refused: drop, count, log once
//   queue.Stop();                           // refuse from now on, discard what waits
//   queue.Wait();                           // join the workers
//
// Bounds: at most `workers` tasks run at once and at most `backlog` more wait to be taken.
// A task waits from TrySubmit until a worker takes it, even when a worker is free for it
// and only about to wake; with a backlog of 0 a task is taken only when a worker is already
// waiting for one.
//
// TrySubmit never blocks. It refuses a task when the backlog is full or the queue has been
// stopped; a refused task is destroyed unrun on the caller's thread before TrySubmit
// returns (so a connection it holds is let go there), and counted in refused(). A task may
// be submitted before Start; it waits in the backlog until a worker takes it.
//
// Stop: TrySubmit refuses from then on; the tasks no worker has taken yet are discarded:
// destroyed unrun on the thread calling Stop, outside every lock, and counted in
// discarded(). The running tasks see their stop token stopped and run to their end; Wait
// joins the workers. Stopping twice is harmless; the destructor stops and waits.
//
// A task that throws: the exception is caught and counted in failed(), and the worker goes
// on with the next task. Nothing a task throws ends a worker or the process; a task that
// must end the process ends it itself (a fatal line).
//
// The workers are threads of the queue's own task group. A task may submit to its own
// queue, and the queue may be destroyed by one of its own tasks (the last reference to its
// owner held by a task's captures): the worker then ends after that task without touching
// the destroyed queue.
//
// Thread safety: every method may be called from any thread, tasks included. Wait called
// from a task of the same queue joins every other worker.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

#include "platform/error/error.h"
#include "platform/sync/chan.h"
#include "platform/sync/task_group.h"

namespace corvex::sync {

class WorkQueue {
 public:
  using Task = std::function<void(std::stop_token)>;

  // `workers` is at least 1 (0 is taken as 1).
  WorkQueue(size_t workers, size_t backlog);
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Starts the workers. When a thread cannot be started, the queue is stopped (as by Stop)
  // and an error of kind kErrThreadStart is returned; Wait then joins the workers that did
  // start. Calling Start again after it succeeded does nothing.
  [[nodiscard]] Status Start();

  // Queues `task` without waiting; false when it was refused (see above).
  bool TrySubmit(Task task);
  // For tasks that need no token.
  bool TrySubmit(std::function<void()> task) {
    return TrySubmit(Task([task = std::move(task)](std::stop_token) { task(); }));
  }

  void Stop();
  void Wait();

  size_t workers() const { return workers_; }
  size_t backlog() const { return backlog_; }
  // Tasks waiting now, and tasks running now.
  size_t queued() const;
  size_t busy() const;
  // Totals since construction.
  uint64_t submitted() const;  // accepted by TrySubmit
  uint64_t refused() const;    // refused by TrySubmit
  uint64_t discarded() const;  // queued, then dropped unrun by Stop
  uint64_t failed() const;     // ran and threw

 private:
  // What the workers share with the queue; a worker holds it too, so that a queue destroyed
  // by one of its own tasks leaves the worker something to finish on.
  struct State {
    explicit State(size_t backlog) : tasks(backlog) {}
    Chan<Task> tasks;
    std::atomic<bool> stopped{false};
    std::atomic<size_t> busy{0};
    std::atomic<uint64_t> submitted{0}, refused{0}, discarded{0}, failed{0};
  };
  static void Work(State& state, std::stop_token stop);

  const size_t workers_;
  const size_t backlog_;
  std::shared_ptr<State> state_;
  std::atomic<bool> started_{false};
  TaskGroup group_;  // last: destroyed first, joining the workers while the rest is alive
};

}  // namespace corvex::sync
