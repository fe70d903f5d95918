#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/sync/chan.h"
#include "platform/sync/context.h"
#include "platform/sync/retry_delay.h"
#include "platform/sync/timer.h"
#include "platform/sync/waitgroup.h"

namespace corvex::sync {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelledParentCancelsChildrenAndWakesEveryRecv) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  auto [mid, cancel_mid] = WithCancel(root);
  auto [leaf, cancel_leaf] = WithTimeout(mid, 1h);
  Chan<int> a(4), b(0);
  std::atomic<int> woke{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&, i, ctx = (i % 2 ? mid : leaf)] {
      auto v = (i < 2 ? a : b).Recv(ctx);
      EXPECT_FALSE(v.has_value());
      woke++;
    });
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woke.load(), 0);
  cancel_root();
  threads.clear();  // joins
  EXPECT_EQ(woke.load(), 4);
  EXPECT_TRUE(leaf.Done());
  EXPECT_TRUE(leaf.Err().Is(kErrCanceled));
  EXPECT_TRUE(mid.Err().Is(kErrCanceled));
  // A child made under a cancelled parent is born cancelled.
  auto [late, cancel_late] = WithCancel(root);
  EXPECT_TRUE(late.Done());
  cancel_mid();
  cancel_leaf();
  cancel_late();
}

TEST(Context, ChildCancelLeavesParentAlone) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(parent.Err().ok());
  cancel_parent();
}

TEST(Context, DeadlineFiresWithinBound) {
  auto start = Clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  ctx.Wait();
  auto took = Clock::now() - start;
  EXPECT_GE(took, 50ms);
  EXPECT_LT(took, 1s);
  EXPECT_TRUE(ctx.Err().Is(kErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  // A child cannot outlive its parent's deadline.
  auto [p, cp] = WithTimeout(Context::Background(), 10s);
  auto [c, cc] = WithTimeout(p, 1h);
  EXPECT_EQ(c.Deadline(), p.Deadline());
  cp();
  cc();
  cancel();
}

TEST(Context, OnCancelCallbacksRunOnceAndCanBeRemoved) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int ran = 0, removed = 0;
  ctx.OnCancel([&] { ran++; });
  auto id = ctx.OnCancel([&] { removed++; });
  EXPECT_TRUE(ctx.RemoveOnCancel(id));
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed, 0);
  // Registered after the cancel: runs at once.
  EXPECT_EQ(ctx.OnCancel([&] { ran++; }), 0u);
  EXPECT_EQ(ran, 2);
  EXPECT_FALSE(Context::Background().Done());
  EXPECT_FALSE(Context::Background().WaitFor(1ms));
}

// A receiver that returns while the cancelling thread is still inside its wake-up
// callback may destroy what the callback touches: removal from another thread waits for a
// callback under way (here the callback is held until the remover has begun).
TEST(Context, RemovalWaitsForACallbackRunningOnAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> started{false}, removing{false}, finished{false};
  auto id = ctx.OnCancel([&] {
    started = true;
    auto until = Clock::now() + 30s;
    while (!removing && Clock::now() < until) std::this_thread::yield();
    std::this_thread::sleep_for(200ms);  // the remover is inside RemoveOnCancel by now
    finished = true;
  });
  std::thread canceller([cancel = cancel] { cancel(); });
  auto until = Clock::now() + 30s;
  while (!started && Clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(started) << "the callback did not start within 30 s";
  removing = true;
  EXPECT_FALSE(ctx.RemoveOnCancel(id)) << "a callback under way is not removed";
  EXPECT_TRUE(finished) << "RemoveOnCancel returned while the callback was still running";
  canceller.join();
  // A callback that removes itself on the cancelling thread does not wait for itself.
  auto [c2, cancel2] = WithCancel(Context::Background());
  Context::CallbackId self = 0;
  bool removedSelf = true;
  self = c2.OnCancel([&, c = c2] { removedSelf = c.RemoveOnCancel(self); });
  cancel2();
  EXPECT_FALSE(removedSelf);
}

TEST(Chan, TrySendOnFullFailsAtOnceAndLosesNothing) {
  Chan<int> c(3);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(c.TrySend(i));
  auto start = Clock::now();
  EXPECT_FALSE(c.TrySend(99));
  EXPECT_LT(Clock::now() - start, 50ms);
  EXPECT_EQ(c.Size(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(c.TryRecv(), i);
  EXPECT_FALSE(c.TryRecv().has_value());
}

TEST(Chan, SendBlocksWhileFullUntilARecv) {
  Chan<int> c(1);
  ASSERT_TRUE(c.Send(1));
  std::atomic<bool> sent{false};
  std::jthread t([&] {
    EXPECT_TRUE(c.Send(2));
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(c.Recv(), 1);
  t.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(c.Recv(), 2);

  // A blocked Send ends with its context, and its item is not queued.
  ASSERT_TRUE(c.Send(3));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  EXPECT_FALSE(c.Send(ctx, 4));
  EXPECT_EQ(c.Size(), 1u);
  cancel();
}

TEST(Chan, ZeroCapacityTrySendNeedsAWaitingReceiver) {
  Chan<int> c(0);
  EXPECT_FALSE(c.TrySend(1));
  std::optional<int> got;
  std::jthread r([&] { got = c.Recv(); });
  // The receiver starts waiting once its thread is scheduled, which on a loaded machine can
  // take long: the bound is in seconds, and a failure closes the channel so that the join
  // below cannot hang.
  bool ok = false;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!ok && std::chrono::steady_clock::now() < until) {
    ok = c.TrySend(7);
    if (!ok) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(ok) << "no receiver was waiting within 20 s";
  if (!ok) c.Close();
  r.join();
  EXPECT_EQ(got, 7);
  // The one waiter is taken: a second TrySend finds nobody.
  EXPECT_FALSE(c.TrySend(8));

  // A blocking Send on a rendezvous channel waits for the receiver.
  std::atomic<bool> done{false};
  std::jthread s([&] {
    EXPECT_TRUE(c.Send(9));
    done = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done.load());
  EXPECT_EQ(c.Recv(), 9);
}

TEST(Chan, CloseWakesAllWaitersAndDrains) {
  Chan<int> full(1), empty(1);
  ASSERT_TRUE(full.TrySend(1));
  std::atomic<int> ended{0};
  std::vector<std::jthread> ts;
  for (int i = 0; i < 3; i++) {
    ts.emplace_back([&] {
      EXPECT_FALSE(empty.Recv().has_value());
      ended++;
    });
    ts.emplace_back([&] {
      EXPECT_FALSE(full.Send(2));
      ended++;
    });
  }
  std::this_thread::sleep_for(20ms);
  empty.Close();
  full.Close();
  ts.clear();
  EXPECT_EQ(ended.load(), 6);
  EXPECT_FALSE(full.TrySend(3));
  EXPECT_EQ(full.Recv(), 1);  // what was queued is still delivered
  EXPECT_FALSE(full.Recv().has_value());
}

TEST(Chan, QuietSendsAreTakenInOrderWithTheNextWakingSendOrAtClose) {
  Chan<int> c(8);
  std::vector<int> got;
  std::jthread receiver([&] {
    while (auto v = c.Recv()) got.push_back(*v);
  });
  ASSERT_TRUE(c.TrySendQuietly(1));
  ASSERT_TRUE(c.TrySendQuietly(2));
  ASSERT_TRUE(c.TrySend(3));  // wakes the receiver for all three
  ASSERT_TRUE(c.TrySendQuietly(4));
  c.Close();  // and this for the last one
  receiver.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_FALSE(c.TrySendQuietly(5));  // closed

  Chan<int> full(1);
  ASSERT_TRUE(full.TrySendQuietly(1));
  EXPECT_FALSE(full.TrySendQuietly(2));  // full, as TrySend would find it
  // An item already queued is taken at once, quiet or not.
  EXPECT_EQ(full.RecvFor(Context::Background(), 10s), 1);
}

TEST(Chan, RecvForTimesOut) {
  Chan<int> c(1);
  auto start = Clock::now();
  EXPECT_FALSE(c.RecvFor(Context::Background(), 30ms).has_value());
  EXPECT_GE(Clock::now() - start, 30ms);
}

// Every item arrives, whether blocked senders are woken by each item taken out (resume mark
// 8, the capacity) or only once the channel has drained to its resume mark (0: empty; 4:
// half), with one consumer or many: no sender waits for a wake-up that never comes.
TEST(Chan, ManyProducersManyConsumersLoseNothing) {
  struct Case {
    size_t resume_at;
    int consumers;
  };
  for (auto [resume_at, consumers] :
       {Case{8, 4}, Case{0, 4}, Case{4, 4}, Case{0, 1}, Case{4, 1}}) {
    SCOPED_TRACE(testing::Message() << "resume at " << resume_at << ", " << consumers
                                    << " consumers");
    Chan<int> c(8, resume_at);
    constexpr int kPer = 2000, kProducers = 4;
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    {
      std::vector<std::jthread> receivers;
      for (int i = 0; i < consumers; i++) {
        receivers.emplace_back([&] {
          while (auto v = c.Recv()) {
            sum += *v;
            count++;
          }
        });
      }
      {
        std::vector<std::jthread> producers;
        for (int p = 0; p < kProducers; p++) {
          producers.emplace_back([&] {
            for (int i = 1; i <= kPer; i++) ASSERT_TRUE(c.Send(i));
          });
        }
      }
      c.Close();
    }
    EXPECT_EQ(count.load(), kPer * kProducers);
    EXPECT_EQ(sum.load(), long{kProducers} * kPer * (kPer + 1) / 2);
  }
}

TEST(WaitGroup, WaitsForAll) {
  WaitGroup wg;
  std::atomic<int> n{0};
  std::vector<std::jthread> ts;
  for (int i = 0; i < 5; i++) {
    wg.Add(1);
    ts.emplace_back([&] {
      std::this_thread::sleep_for(5ms);
      n++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(n.load(), 5);
  wg.Add(1);
  EXPECT_FALSE(wg.WaitFor(10ms));
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(10ms));
}

// Only lower bounds are timed here: on a loaded machine anything may come late, never early.
// A timer that Stop must catch is set far in the future, so that no scheduling delay lets it
// fire first.
TEST(RetryDelay, SeriesDoublesUpToTheCapAndResets) {
  const struct {
    std::chrono::milliseconds first, max;
    std::vector<long> series;
  } cases[] = {
      {100ms, 10s, {100, 200, 400, 800, 1600, 3200, 6400, 10000, 10000}},
      {1s, 3s, {1000, 2000, 3000, 3000}},
      {1s, 1s, {1000, 1000}},
      {1s, 500ms, {1000, 1000}},  // a cap below the first pause is the first pause
      {20ms, std::chrono::milliseconds::max(), {20, 40, 80, 160}},
      {std::chrono::milliseconds::max() / 2 + 1ms,
       std::chrono::milliseconds::max(),
       {(std::chrono::milliseconds::max() / 2 + 1ms).count(),
        std::chrono::milliseconds::max().count()}},  // no overflow at the top
  };
  for (const auto& c : cases) {
    RetryDelay d(c.first, c.max);
    std::vector<long> got;
    for (size_t i = 0; i < c.series.size(); i++) got.push_back(static_cast<long>(d.Next().count()));
    EXPECT_EQ(got, c.series) << "first " << c.first.count() << " max " << c.max.count();
    d.Reset();
    EXPECT_EQ(d.Next(), c.first) << "after Reset";
  }
}

TEST(RetryDelay, WaitSleepsThePauseAndEndsAtACancel) {
  RetryDelay quick(1ms);
  EXPECT_TRUE(quick.Wait(Context::Background())) << "the whole pause passed";
  RetryDelay slow(1h);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto start = std::chrono::steady_clock::now();
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_FALSE(slow.Wait(ctx)) << "cancelled while waiting";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "the hour's pause was cut short";
  EXPECT_FALSE(slow.Wait(ctx)) << "an ended context waits no more";
}

TEST(Timers, TimerFiresOnceAndStopPrevents) {
  auto start = Clock::now();
  Timer t(20ms);
  ASSERT_TRUE(t.C().RecvFor(Context::Background(), 30s).has_value()) << "the timer never fired";
  EXPECT_GE(Clock::now() - start, 20ms);
  EXPECT_FALSE(t.C().RecvFor(Context::Background(), 40ms).has_value()) << "fired twice";
  EXPECT_FALSE(t.Stop()) << "Stop claims to have prevented a fire that happened";

  Timer s(1h);
  EXPECT_TRUE(s.Stop());
  EXPECT_FALSE(s.C().RecvFor(Context::Background(), 60ms).has_value()) << "fired after Stop";
  EXPECT_FALSE(s.Reset(10ms)) << "a stopped timer is not pending";
  EXPECT_TRUE(s.C().RecvFor(Context::Background(), 30s).has_value()) << "no fire after Reset";
}

// Reset and Stop racing a fire that is under way: after either returns, C() holds no value
// from the earlier arming.
TEST(Timers, NoStaleFireAfterResetOrStop) {
  for (int i = 0; i < 200; i++) {
    SCOPED_TRACE("round " + std::to_string(i));
    Timer t(std::chrono::microseconds(i % 7 * 50));
    std::this_thread::sleep_for(std::chrono::microseconds(i % 5 * 40));
    t.Reset(1h);
    EXPECT_FALSE(t.C().RecvFor(Context::Background(), 2ms).has_value()) << "stale fire after Reset";
    Timer u(std::chrono::microseconds(i % 7 * 50));
    std::this_thread::sleep_for(std::chrono::microseconds(i % 5 * 40));
    bool prevented = u.Stop();
    auto got = u.C().RecvFor(Context::Background(), 2ms);
    EXPECT_FALSE(prevented && got.has_value()) << "Stop said it prevented a fire that came";
  }
}

TEST(Timers, TickerTicksOnPeriodAndDropsUnreadTicks) {
  auto start = Clock::now();
  Ticker t(10ms);
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(t.C().RecvFor(Context::Background(), 30s)) << "tick " << i << " never came";
  }
  EXPECT_GE(Clock::now() - start, 45ms);
  std::this_thread::sleep_for(60ms);  // several ticks come while nobody reads
  EXPECT_LE(t.C().Size(), 1u);
  t.Stop();
  t.C().TryRecv();
  EXPECT_FALSE(t.C().RecvFor(Context::Background(), 40ms).has_value());
}

// Waits on the first function's run rather than on the clock; the stopped one is set an
// hour out, so no load can make it fire before Stop.
TEST(Timers, AfterFuncRunsUnlessStopped) {
  std::atomic<int> ran{0};
  std::promise<void> fired;
  auto a = AfterFunc(10ms, [&] {
    ran++;
    fired.set_value();
  });
  auto b = AfterFunc(1h, [&] { ran += 10; });
  EXPECT_TRUE(b->Stop()) << "stopping the pending function";
  ASSERT_EQ(fired.get_future().wait_for(60s), std::future_status::ready)
      << "the first function never ran";
  EXPECT_EQ(ran.load(), 1);
  EXPECT_FALSE(a->Stop()) << "stopping a function that has run";
}

}  // namespace
}  // namespace corvex::sync
