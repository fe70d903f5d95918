#include "platform/sync/work_queue.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace corvex::sync {

WorkQueue::WorkQueue(size_t workers, size_t backlog)
    : workers_(std::max<size_t>(workers, 1)),
      backlog_(backlog),
      state_(std::make_shared<State>(backlog)) {}

WorkQueue::~WorkQueue() {
  Stop();
  Wait();
}

Status WorkQueue::Start() {
  if (started_.exchange(true) || state_->stopped.load()) return {};
  for (size_t i = 0; i < workers_; i++) {
    auto started = group_.Go([state = state_](std::stop_token stop) { Work(*state, stop); });
    if (!started) {
      Stop();
      return started;
    }
  }
  return {};
}

bool WorkQueue::TrySubmit(Task task) {
  State& s = *state_;
  if (s.stopped.load() || !s.tasks.TrySend(std::move(task))) {
    s.refused++;
    return false;
  }
  s.submitted++;
  return true;
}

void WorkQueue::Stop() {
  State& s = *state_;
  s.stopped.store(true);
  group_.RequestStop();
  // Taken out before the close and once more after it: a TrySubmit that passed the stopped
  // test before it was set may still have queued its task. The tasks are moved out under
  // the channel's lock and destroyed after it is released, since their captures may do
  // anything, submitting to this queue included.
  std::vector<Task> dropped;
  auto take = [&dropped](Task& t) {
    dropped.push_back(std::move(t));
    return true;
  };
  s.tasks.RemoveIf(take);
  s.tasks.Close();
  s.tasks.RemoveIf(take);
  s.discarded += dropped.size();
  dropped.clear();
}

void WorkQueue::Wait() { group_.Wait(); }

void WorkQueue::Work(State& s, std::stop_token stop) {
  while (auto task = s.tasks.Recv()) {
    s.busy++;
    try {
      (*task)(stop);
    } catch (...) {
      s.failed++;
    }
    // Captures go while the task still counts as running.
    task.reset();
    s.busy--;
  }
}

size_t WorkQueue::queued() const { return state_->tasks.Size(); }
size_t WorkQueue::busy() const { return state_->busy.load(); }
uint64_t WorkQueue::submitted() const { return state_->submitted.load(); }
uint64_t WorkQueue::refused() const { return state_->refused.load(); }
uint64_t WorkQueue::discarded() const { return state_->discarded.load(); }
uint64_t WorkQueue::failed() const { return state_->failed.load(); }

}  // namespace corvex::sync
