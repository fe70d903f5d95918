#include "platform/sync/task_group.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <tuple>

#include "platform/sync/context.h"
#include "platform/sync/work_queue.h"
#include "platform/testkit/sanitized.h"
#include "platform/testkit/testkit.h"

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
    EXPECT_TRUE(g.Go([&](std::stop_token stop) {
      // Tasks may start tasks of the same group; Wait joins those too.
      EXPECT_TRUE(g.Go([&] {
        std::this_thread::sleep_for(10ms);
        nested_done++;
      }));
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      stopped++;
    }));
  }
  EXPECT_FALSE(g.WaitFor(50ms)) << "tasks ended before any stop was asked";
  g.RequestStop();
  ASSERT_TRUE(g.WaitFor(kLimit)) << "tasks did not see the stop";
  EXPECT_EQ(stopped.load(), kTasks);
  EXPECT_EQ(nested_done.load(), kTasks);
  EXPECT_EQ(g.running(), 0u);

  // A task handed over after the stop still runs, with its token already stopped.
  std::atomic<bool> saw_stop{false};
  EXPECT_TRUE(g.Go([&](std::stop_token stop) { saw_stop = stop.stop_requested(); }));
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
      EXPECT_TRUE(g.Go([finished](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(20ms);  // work after the stop
        (*finished)++;
      }));
    }
    // Short tasks that end on their own are joined as later ones start.
    for (int i = 0; i < 200; i++) EXPECT_TRUE(g.Go([] {}));
  }
  EXPECT_EQ(finished->load(), 4);
}

TEST(TaskGroup, WaitFromInsideATaskSkipsItsOwnThread) {
  TaskGroup g;
  std::atomic<bool> other_done{false}, waited{false};
  EXPECT_TRUE(g.Go([&] {
    std::this_thread::sleep_for(20ms);
    other_done = true;
  }));
  EXPECT_TRUE(g.Go([&] {
    g.Wait();  // joins the other task, not itself
    waited = other_done.load();
  }));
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
    EXPECT_TRUE(owner->tasks.Go([&sibling_done](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(50ms);
      sibling_done = true;
    }));
    if (through_captures) {
      EXPECT_TRUE(owner->tasks.Go([keep = owner, go, &task_finished]() mutable {
        go.Wait();
        task_finished = true;
        // keep goes with the task's captures, after this returns.
      }));
      owner.reset();
      start();
    } else {
      auto* holder = new std::shared_ptr<Owner>(owner);
      EXPECT_TRUE(owner->tasks.Go([holder, go, &sibling_done, &sibling_seen_done, &task_finished] {
        go.Wait();
        delete holder;  // the owner goes here, on its group's thread
        sibling_seen_done = sibling_done.load();
        task_finished = true;
      }));
      owner.reset();
      start();
    }
    ASSERT_TRUE(Eventually([&] { return gone.flag.load() && task_finished.load(); }))
        << "the owner was never let go";
    EXPECT_TRUE(sibling_done.load()) << "the destructor returned before the other task ended";
    if (!through_captures) EXPECT_TRUE(sibling_seen_done.load());
  }
  // + 2: the reaper and the timer service, which the first task of the process starts.
  EXPECT_TRUE(Eventually([&] { return threads() <= before + 2; }))
      << "threads left behind: " << threads() - before;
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

// The address space this process has mapped, from /proc/self/status ("VmSize:  1234 kB").
size_t MappedBytes() {
  std::string status = testkit::ReadFile("/proc/self/status");
  size_t at = status.find("VmSize:");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 7)) * 1024;
}

// A thread the system refuses (here: no address space left for its stack) is an error for
// the caller, not an abort; the task is dropped unrun, a queue that cannot start its
// workers stops, and the refusals are reported once, not once each. Run in a child
// process, whose limit the test binary does not share.
TEST(TaskGroupDeathTest, AThreadTheSystemRefusesIsAnErrorAndItsTaskIsDroppedUnrun) {
  if (testkit::kSanitized) GTEST_SKIP() << "a sanitizer's own mappings need the room";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
    std::atomic<int> reports{0};
    SetThreadRefusalReport([&](const std::string&) { ++reports; });
    TaskGroup g;
    auto [hold, release] = WithCancel(Context::Background());
    // A running task first: the group's joiner thread is up, and no ended thread's stack is
    // cached for the next one to take.
    if (!g.Go([hold = hold] { hold.Wait(); })) _exit(10);
    rlimit was{};
    getrlimit(RLIMIT_AS, &was);
    rlimit tight = was;
    tight.rlim_cur = MappedBytes() + (4 << 20);  // room for the heap, not for a stack
    if (setrlimit(RLIMIT_AS, &tight) != 0) _exit(11);

    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    std::atomic<bool> ran{false};
    auto st = g.Go([held, &ran] { ran = true; });
    held.reset();
    if (st || !st.error().Is(kErrThreadStart)) _exit(12);
    if (!watch.expired() || ran || g.running() != 1) _exit(13);
    std::fprintf(stderr, "%s\n", st.error().message().c_str());

    WorkQueue queue(2, 4);
    auto started = queue.Start();
    if (started || !started.error().Is(kErrThreadStart)) _exit(14);
    if (queue.TrySubmit([] {})) _exit(15);  // stopped by the failed start
    if (reports != 1) _exit(17);

    setrlimit(RLIMIT_AS, &was);
    if (!g.Go([] {})) _exit(16);  // threads come again once the room is back
    release();
    g.Wait();
    _exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "sync: cannot start a thread: ");
}

}  // namespace
}  // namespace corvex::sync
