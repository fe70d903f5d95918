#include "platform/sync/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace corvex::sync {

const Error kErrCanceled("context canceled");
const Error kErrDeadlineExceeded("context deadline exceeded");

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  Error err;
  std::optional<TimePoint> deadline;
  std::shared_ptr<State> parent;
  CallbackId parent_cb = 0;  // our registration in the parent's callbacks
  TimerService::Id timer = 0;
  CallbackId next_cb = 1;
  std::map<CallbackId, std::function<void()>> callbacks;
  // While Cancel runs the callbacks it took, and on which thread: RemoveOnCancel from
  // another thread waits for them, so that a callback never outlives its removal.
  bool running = false;
  std::thread::id runner;

  void Cancel(const Error& why) {
    std::map<CallbackId, std::function<void()>> cbs;
    std::shared_ptr<State> p;
    CallbackId pcb;
    TimerService::Id t;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (done.load()) return;
      err = why;
      done.store(true);
      cbs.swap(callbacks);
      running = !cbs.empty();
      runner = std::this_thread::get_id();
      p = std::move(parent);
      pcb = parent_cb;
      t = timer;
    }
    cv.notify_all();
    if (t) TimerService::Get().Cancel(t);
    // Our link in the parent holds us weakly and may be running now; it needs no waiting.
    if (p) {
      std::lock_guard<std::mutex> lock(p->mu);
      p->callbacks.erase(pcb);
    }
    // Children are registered as callbacks, so this cancels the subtree too.
    for (auto& [id, fn] : cbs) fn();
    if (!cbs.empty()) {
      {
        std::lock_guard<std::mutex> lock(mu);
        running = false;
      }
      cv.notify_all();
    }
  }
};

Context::Context() = default;

bool Context::Done() const { return state_ && state_->done.load(); }

void Context::Wait() const {
  if (!state_) {
    // The background context is never cancelled: block for good.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [] { return false; });
    return;
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done.load(); });
}

bool Context::WaitUntil(TimePoint t) const {
  if (!state_) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(m);
    cv.wait_until(lock, t, [] { return false; });
    return false;
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_until(lock, t, [&] { return state_->done.load(); });
}

Error Context::Err() const {
  if (!state_) return Error();
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->err;
}

std::optional<TimePoint> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->deadline;
}

Context::CallbackId Context::OnCancel(std::function<void()> fn) const {
  if (!state_) return 0;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->done.load()) {
      CallbackId id = state_->next_cb++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

bool Context::RemoveOnCancel(CallbackId id) const {
  if (!state_ || id == 0) return false;
  std::unique_lock<std::mutex> lock(state_->mu);
  if (state_->callbacks.erase(id) > 0) return true;
  // Taken by a Cancel: wait until it has run, unless this is that Cancel's own thread
  // (a callback removing itself or a sibling).
  if (state_->runner != std::this_thread::get_id()) {
    state_->cv.wait(lock, [&] { return !state_->running; });
  }
  return false;
}

namespace {

// Links a new node under its parent and makes its cancel function.
CancelFunc LinkChild(const Context& parent, const std::shared_ptr<Context::State>& s,
                     const std::shared_ptr<Context::State>& parent_state) {
  std::weak_ptr<Context::State> weak = s;
  if (parent_state) {
    s->parent = parent_state;
    // The parent holds the child weakly: a child nobody cancels is freed with its handles.
    Context::CallbackId id = parent.OnCancel([weak, parent] {
      if (auto c = weak.lock()) c->Cancel(parent.Err());
    });
    std::lock_guard<std::mutex> lock(s->mu);
    s->parent_cb = id;
    if (id == 0) s->parent.reset();  // the parent was already cancelled; so are we
  }
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->Cancel(kErrCanceled);
  };
  return cancel;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->deadline = parent.Deadline();
  }
  CancelFunc cancel = LinkChild(parent, s, parent.state_);
  return {Context(s), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  auto parent_deadline = parent.Deadline();
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel(parent);
  auto s = std::make_shared<Context::State>();
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->deadline = deadline;
  }
  CancelFunc cancel = LinkChild(parent, s, parent.state_);
  if (!s->done.load()) {
    std::weak_ptr<Context::State> weak = s;
    TimerService::Id t = TimerService::Get().Schedule(deadline, [weak] {
      if (auto c = weak.lock()) c->Cancel(kErrDeadlineExceeded);
    });
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->done.load()) {
      TimerService::Get().Cancel(t);
    } else {
      s->timer = t;
    }
  }
  return {Context(s), std::move(cancel)};
}

}  // namespace corvex::sync
