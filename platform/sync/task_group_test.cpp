#include "platform/sync/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <tuple>

#include "platform/sync/context.h"

namespace corvex::sync {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 30s;  // bound on any wait for something that must happen

// Polls cond until it holds or kLimit passes.
bool Eventually(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(TaskGroup, StopTokensAreObservedAndWaitJoinsEveryTaskNestedOnesToo) {
  TaskGroup g;
  std::atomic<int> stopped{0}, nested_done{0};
  constexpr int kTasks = 8;
  for (int i = 0; i < kTasks; i++) {
    g.Go([&](std::stop_token stop) {
      // Tasks may start tasks of the same group; Wait joins those too.
      g.Go([&] {
        std::this_thread::sleep_for(10ms);
        nested_done++;
      });
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      stopped++;
    });
  }
  EXPECT_FALSE(g.WaitFor(50ms)) << "tasks ended before any stop was asked";
  g.RequestStop();
  ASSERT_TRUE(g.WaitFor(kLimit)) << "tasks did not see the stop";
  EXPECT_EQ(stopped.load(), kTasks);
  EXPECT_EQ(nested_done.load(), kTasks);
  EXPECT_EQ(g.running(), 0u);

  // A task handed over after the stop still runs, with its token already stopped.
  std::atomic<bool> saw_stop{false};
  g.Go([&](std::stop_token stop) { saw_stop = stop.stop_requested(); });
  g.Wait();
  EXPECT_TRUE(saw_stop.load());
}

// The destructor joins: whatever a task does last is done when the group is gone, even
// for a task that finishes its work after the stop is asked.
TEST(TaskGroup, NoThreadOutlivesTheGroup) {
  auto finished = std::make_shared<std::atomic<int>>(0);
  {
    TaskGroup g;
    for (int i = 0; i < 4; i++) {
      g.Go([finished](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(20ms);  // work after the stop
        (*finished)++;
      });
    }
    // Short tasks that end on their own are joined as later ones start.
    for (int i = 0; i < 200; i++) g.Go([] {});
  }
  EXPECT_EQ(finished->load(), 4);
}

TEST(TaskGroup, WaitFromInsideATaskSkipsItsOwnThread) {
  TaskGroup g;
  std::atomic<bool> other_done{false}, waited{false};
  g.Go([&] {
    std::this_thread::sleep_for(20ms);
    other_done = true;
  });
  g.Go([&] {
    g.Wait();  // joins the other task, not itself
    waited = other_done.load();
  });
  ASSERT_TRUE(g.WaitFor(kLimit)) << "Wait inside a task deadlocked";
  EXPECT_TRUE(waited.load()) << "Wait inside a task returned before the other task ended";
}

// An object that owns a task group, let go on one of the group's own threads: in the
// middle of a task (the last reference dropped by a handler) and through a task's
// captures. Neither aborts (a join of the calling thread would throw "Resource deadlock
// avoided"); the destructor joins the other tasks before it returns; the task that let
// the owner go runs to its end; and its thread is joined in the end (the process's
// thread count comes back).
TEST(TaskGroup, AnOwnerMayBeDestroyedOnOneOfItsGroupsThreads) {
  // Set when the owner is gone, its group included (declared before the group, so it
  // goes after it).
  struct Gone {
    std::atomic<bool> flag{false};
  };
  struct Marker {
    Gone* gone;
    ~Marker() { gone->flag = true; }
  };
  struct Owner {
    explicit Owner(Gone* g) : marker{g} {}
    Marker marker;
    TaskGroup tasks;
  };
  auto threads = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
      n++;
    return n;
  };
  const size_t before = threads();
  for (bool through_captures : {false, true}) {
    SCOPED_TRACE(through_captures ? "through the captures" : "in the middle of a task");
    std::atomic<bool> sibling_done{false}, sibling_seen_done{false}, task_finished{false};
    Gone gone;
    auto owner = std::make_shared<Owner>(&gone);
    Context go;
    CancelFunc start;
    std::tie(go, start) = WithCancel(Context());
    // A sibling that ends only when asked to stop, and then takes a while.
    owner->tasks.Go([&sibling_done](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(50ms);
      sibling_done = true;
    });
    if (through_captures) {
      owner->tasks.Go([keep = owner, go, &task_finished]() mutable {
        go.Wait();
        task_finished = true;
        // keep goes with the task's captures, after this returns.
      });
      owner.reset();
      start();
    } else {
      auto* holder = new std::shared_ptr<Owner>(owner);
      owner->tasks.Go([holder, go, &sibling_done, &sibling_seen_done, &task_finished] {
        go.Wait();
        delete holder;  // the owner goes here, on its group's thread
        sibling_seen_done = sibling_done.load();
        task_finished = true;
      });
      owner.reset();
      start();
    }
    ASSERT_TRUE(Eventually([&] { return gone.flag.load() && task_finished.load(); }))
        << "the owner was never let go";
    EXPECT_TRUE(sibling_done.load()) << "the destructor returned before the other task ended";
    if (!through_captures) EXPECT_TRUE(sibling_seen_done.load());
  }
  EXPECT_TRUE(Eventually([&] { return threads() <= before + 1; }))
      << "threads left behind: " << threads() - before;  // + 1: the reaper itself
}

// An object that owns its thread and is let go on that very thread: destroying a joinable
// std::jthread there would join itself (a deadlock error); JoinLater hands it on instead.
TEST(JoinLater, AnObjectMayBeDestroyedOnItsOwnThread) {
  struct Owner {
    std::jthread thread;
    ~Owner() { JoinLater(std::move(thread)); }
  };
  Context done;
  CancelFunc finish;
  std::tie(done, finish) = WithCancel(Context());
  Context go;
  CancelFunc start;
  std::tie(go, start) = WithCancel(Context());
  auto owner = std::make_shared<Owner>();
  std::weak_ptr<Owner> weak = owner;
  auto* holder = new std::shared_ptr<Owner>(owner);
  owner->thread = std::jthread([holder, go = go, finish = finish] {
    go.Wait();      // until this thread holds the last reference
    delete holder;  // the owner goes here, on the owned thread
    finish();
  });
  owner.reset();
  start();
  EXPECT_TRUE(done.WaitFor(kLimit)) << "the thread never let its owner go";
  EXPECT_TRUE(weak.expired());

  // From another thread it simply joins.
  std::atomic<bool> ran{false};
  std::jthread t([&] { ran = true; });
  JoinLater(std::move(t));
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace corvex::sync
