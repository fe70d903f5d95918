#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "chain/timer/repeat_timer.h"
#include "chain/timer/throttle_timer.h"

namespace corvex::timer {
namespace {

using namespace std::chrono_literals;
using sync::Clock;
using Ms = std::chrono::milliseconds;

Ms Since(Clock::time_point t) { return std::chrono::duration_cast<Ms>(Clock::now() - t); }

TEST(RepeatTimer, TicksEveryPeriodUntilStopped) {
  auto start = Clock::now();
  RepeatTimer t("ping", 50ms);
  // The times the ticks carry, not when this thread got to see them: under load several
  // may be taken back to back, and a late tick does not move the ones after it, so the
  // sound bound is that tick i was struck no earlier than i + 1 periods in.
  std::vector<Clock::time_point> got;
  for (int i = 0; i < 5; i++) {
    auto tick = t.Ch().RecvFor(sync::Context::Background(), 30s);
    ASSERT_TRUE(tick) << "tick " << i << " never came";
    got.push_back(*tick);
  }
  for (int i = 0; i < 5; i++) {
    EXPECT_GE(got[i] - start, (i + 1) * 45ms) << "tick " << i << " came early";
    if (i > 0) EXPECT_GT(got[i], got[i - 1]) << "tick " << i << " out of order";
  }
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Ch().RecvFor(sync::Context::Background(), 150ms));
  EXPECT_FALSE(t.Stop());
}

TEST(RepeatTimer, StopWhileATickWaitsForNobodyReturnsPromptly) {
  RepeatTimer t("ping", 20ms);
  std::this_thread::sleep_for(120ms);  // the forwarder is offering a tick nobody takes
  auto before = Clock::now();
  EXPECT_TRUE(t.Stop());
  EXPECT_LT(Since(before), 10s) << "Stop waited on the owner";
}

TEST(RepeatTimer, ResetRestartsAFullPeriod) {
  RepeatTimer t("ping", 100ms);
  std::this_thread::sleep_for(70ms);
  auto reset = Clock::now();
  t.Reset();  // running: the tick due at 100 ms moves to 100 ms after this
  ASSERT_TRUE(t.Ch().RecvFor(sync::Context::Background(), 30s));
  EXPECT_GE(Since(reset), 90ms);
  EXPECT_TRUE(t.Stop());
  auto restarted = Clock::now();
  t.Reset();  // stopped: delivers again
  ASSERT_TRUE(t.Ch().RecvFor(sync::Context::Background(), 30s));
  EXPECT_GE(Since(restarted), 90ms);
  EXPECT_TRUE(t.Stop());
}

TEST(ThrottleTimer, ManySetsGiveOneSignalOnePeriodAfterTheFirst) {
  ThrottleTimer t("flush", 50ms);
  auto first = Clock::now();
  for (int i = 0; i < 10; i++) {
    t.Set();
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(t.Ch().RecvFor(sync::Context::Background(), 30s));
  EXPECT_GE(Since(first), 45ms);
  // No upper bound in milliseconds: a loaded machine may hold this thread back for long.
  EXPECT_LT(Since(first), 20s) << "the signal came far later than one period";
  EXPECT_FALSE(t.Ch().RecvFor(sync::Context::Background(), 150ms));
  EXPECT_FALSE(t.Stop());  // delivered: no longer armed
}

TEST(ThrottleTimer, SignalWaitsForAReadyOwnerEveryPeriod) {
  ThrottleTimer t("flush", 50ms);
  auto set = Clock::now();
  t.Set();
  std::this_thread::sleep_for(125ms);  // the expiries at 50 and 100 ms find nobody
  ASSERT_TRUE(t.Ch().RecvFor(sync::Context::Background(), 30s));
  EXPECT_GE(Since(set), 140ms);  // taken at the expiry at 150 ms (or a later one under load)
  EXPECT_LT(Since(set), 20s) << "the signal came far later than the next period";
  EXPECT_FALSE(t.Ch().RecvFor(sync::Context::Background(), 120ms));
}

TEST(ThrottleTimer, UnsetDropsAndStopReportsArmed) {
  ThrottleTimer t("flush", 50ms);
  t.Set();
  std::this_thread::sleep_for(10ms);
  t.Unset();
  EXPECT_FALSE(t.Ch().RecvFor(sync::Context::Background(), 150ms));
  auto set = Clock::now();
  t.Set();  // a fresh period
  ASSERT_TRUE(t.Ch().RecvFor(sync::Context::Background(), 30s));
  EXPECT_GE(Since(set), 45ms);
  t.Set();
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Ch().RecvFor(sync::Context::Background(), 120ms));

  ThrottleTimer never("idle", 50ms);
  EXPECT_FALSE(never.Stop());
}

}  // namespace
}  // namespace corvex::timer
