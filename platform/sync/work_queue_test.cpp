/*
 * Tests WorkQueue's limits, counters, stopping, exception handling and destruction from within,
 * using real threads. Most tests first bring the queue to a known state, by holding workers on a
 * Gate or by polling a counter or flag, and only then check exact numbers. Polls are bounded by
 * kWaitLimit, so a slow machine delays a test rather than changing its outcome.
 */
#include "platform/sync/work_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/sync/context.h"
#include "platform/sync/task_group.h"
#include "platform/testkit/testkit.h"

namespace corvex::sync {
namespace {

using namespace std::chrono_literals;

constexpr auto kWaitLimit = 30s;  // bound on any wait for something that must happen

// Tasks that hold their worker until the gate opens, counting how many run at once.
struct Gate {
  Gate() { std::tie(ctx, open) = WithCancel(Context::Background()); }
  // The task captures this, so a Gate is declared before its queue: the queue is then destroyed
  // first and joins its workers while the Gate still exists. The stop token is ignored; only open
  // lets the task end.
  WorkQueue::Task Held() {
    return [this](std::stop_token) {
      int now = ++running;
      // Raises most to now unless another task has already recorded as much. A failed exchange
      // reloads seen: with now 3 and seen 1, if another task stores 2 first, the loop retries
      // against 2 and stores 3.
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      ctx.Wait();
      --running;
      // Counted last, so a test that sees the full ran total also sees the final most.
      ++ran;
    };
  }
  Context ctx;
  CancelFunc open;
  std::atomic<int> running{0}, most{0}, ran{0};
};

TEST(WorkQueue, HoldsItsBoundUnderManySubmittersAndCountsEveryRefusal) {
  constexpr size_t kWorkers = 3, kBacklog = 5;
  constexpr int kSubmitters = 8, kEach = 200;
  Gate gate;
  WorkQueue queue(kWorkers, kBacklog);
  ASSERT_TRUE(queue.Start());
  // Every worker busy first, so that what the submitters race for is the backlog alone.
  for (size_t i = 0; i < kWorkers; i++) {
    // busy reaching i means the earlier tasks have left the backlog, so none of the five places is
    // in use when the submitters start.
    ASSERT_TRUE(testkit::Eventually([&] { return queue.busy() == i; }, kWaitLimit));
    ASSERT_TRUE(queue.TrySubmit(gate.Held())) << "worker " << i << " is free";
  }
  ASSERT_TRUE(testkit::Eventually([&] { return queue.busy() == kWorkers; }, kWaitLimit));

  std::atomic<int> accepted{0}, refused{0};
  {
    // The end of this scope joins the submitters, which makes the totals below final.
    TaskGroup submitters;
    for (int s = 0; s < kSubmitters; s++) {
      EXPECT_TRUE(submitters.Go([&] {
        for (int i = 0; i < kEach; i++) {
          if (queue.TrySubmit(gate.Held())) {
            ++accepted;
          } else {
            ++refused;
          }
          EXPECT_LE(queue.queued(), kBacklog);
        }
      }));
    }
  }
  EXPECT_EQ(accepted.load(), static_cast<int>(kBacklog));
  EXPECT_EQ(queue.refused(), static_cast<uint64_t>(refused.load()));
  // No worker comes free while the gate is shut, so of 8 * 200 = 1600 tries 5 fit and 1595 are
  // refused.
  EXPECT_EQ(queue.refused(), uint64_t{kSubmitters * kEach - kBacklog});
  EXPECT_EQ(queue.queued(), kBacklog);

  gate.open();
  ASSERT_TRUE(testkit::Eventually([&] { return gate.ran == int{kWorkers + kBacklog}; }, kWaitLimit))
      << "ran " << gate.ran << " of the accepted tasks";
  EXPECT_EQ(gate.most.load(), int{kWorkers});
  EXPECT_EQ(queue.submitted(), uint64_t{kWorkers + kBacklog});
  EXPECT_EQ(queue.failed() + queue.discarded(), 0u);
}

TEST(WorkQueue, WithNoBacklogATaskIsTakenOnlyByAWaitingWorker) {
  Gate gate;
  WorkQueue queue(1, 0);
  EXPECT_FALSE(queue.TrySubmit(gate.Held())) << "no worker before Start";
  ASSERT_TRUE(queue.Start());
  // The worker may not be waiting in Recv yet, so early tries can fail, and each one adds to
  // refused().
  ASSERT_TRUE(testkit::Eventually([&] { return queue.TrySubmit(gate.Held()); }, kWaitLimit));
  ASSERT_TRUE(testkit::Eventually([&] { return queue.busy() == 1; }, kWaitLimit));
  const uint64_t refused = queue.refused();  // the tries before the worker waited, too
  EXPECT_FALSE(queue.TrySubmit(gate.Held())) << "the one worker is busy";
  EXPECT_EQ(queue.refused(), refused + 1);
  // The held task ends only through the gate, and the queue's destructor waits for it.
  gate.open();
}

TEST(WorkQueue, StopDiscardsWhatWaitsAndStopsTheRunningTask) {
  WorkQueue queue(1, 4);
  std::atomic<bool> running{false}, saw_stop{false};
  ASSERT_TRUE(queue.TrySubmit([&](std::stop_token stop) {
    running = true;
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    saw_stop = true;
  }));
  ASSERT_TRUE(queue.Start());
  // Once the first task runs it has left the backlog, so all four places are free for the loop
  // below.
  ASSERT_TRUE(testkit::Eventually([&] { return running.load(); }, kWaitLimit));

  // The queued tasks hold something, as a task holding a connection does.
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(queue.TrySubmit([&ran, held] { ++ran; })) << "task " << i;
  }
  // From here only the queued tasks' captures keep the int alive, so watch expires exactly when
  // they are destroyed.
  held.reset();
  EXPECT_FALSE(queue.TrySubmit([] {})) << "the backlog is full";

  queue.Stop();
  EXPECT_TRUE(watch.expired()) << "the discarded tasks' captures outlived Stop";
  EXPECT_EQ(queue.discarded(), 4u);
  EXPECT_FALSE(queue.TrySubmit([&ran] { ++ran; })) << "accepted after Stop";
  // One refusal for the full backlog and one after Stop; discarded tasks are counted apart.
  EXPECT_EQ(queue.refused(), 2u);
  queue.Wait();
  EXPECT_TRUE(saw_stop.load());
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(queue.queued(), 0u);
  queue.Stop();  // again: harmless
  EXPECT_TRUE(queue.Start()) << "Start after Stop starts nothing";
}

TEST(WorkQueue, ATaskThatThrowsIsCountedAndTheWorkerGoesOn) {
  WorkQueue queue(1, 8);
  std::atomic<int> ran{0};
  ASSERT_TRUE(queue.TrySubmit([] { throw std::runtime_error("a bad request"); }));
  // Not a std::exception, so it takes a catch-all handler to keep the worker alive.
  ASSERT_TRUE(queue.TrySubmit([] { throw 7; }));
  ASSERT_TRUE(queue.TrySubmit([&] { ++ran; }));
  ASSERT_TRUE(queue.Start());
  ASSERT_TRUE(testkit::Eventually([&] { return ran == 1; }, kWaitLimit))
      << "the task after the throwing ones did not run";
  // The single worker runs the tasks in turn, so both throws were counted before the third task
  // ran.
  EXPECT_EQ(queue.failed(), 2u);
  EXPECT_EQ(queue.submitted(), 3u);
}

TEST(WorkQueue, MayBeDestroyedByItsOwnTask) {
  struct Owner {
    WorkQueue queue{2, 4};
    std::atomic<bool>* gone;
    // Runs before the queue member is destroyed, so the flag marks the start of the teardown, not
    // its end.
    ~Owner() { *gone = true; }
  };
  std::atomic<bool> gone{false};
  auto owner = std::make_shared<Owner>();
  owner->gone = &gone;
  ASSERT_TRUE(owner->queue.Start());
  // The task's captures hold the last reference once the test lets go: the owner, and its
  // queue, go on the worker.
  auto [let_go, done] = WithCancel(Context::Background());
  // Waiting on let_go keeps the task from finishing before owner.reset() below; otherwise the last
  // reference could be dropped on the test's thread.
  ASSERT_TRUE(owner->queue.TrySubmit([owner, let_go = let_go] { let_go.Wait(); }));
  owner.reset();
  done();
  ASSERT_TRUE(testkit::Eventually([&] { return gone.load(); }, kWaitLimit));
}

}  // namespace
}  // namespace corvex::sync
