#include "platform/sync/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <tuple>

#include "platform/sync/context.h"

namespace corvex::sync {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 30s;  // bound on any wait for something that must happen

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
