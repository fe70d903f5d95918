#include "chain/p2p/connection/flowrate/flowrate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace corvex::p2p::connection::flowrate {
namespace {

using namespace std::chrono_literals;

// Time that moves only when told to; a sleep moves it by what was asked.
class FakeClock final : public Clock {
 public:
  Duration Now() override { return RoundTo(t_, kClockRate); }
  void Sleep(Duration d) override {
    slept_ += d;
    t_ += d;
  }
  std::chrono::system_clock::time_point Zero() const override { return {}; }
  void Advance(Duration d) { t_ += d; }
  Duration slept() const { return slept_; }

 private:
  Duration t_{};
  Duration slept_{};
};

TEST(Flowrate, RoundingAndPercentText) {
  const struct {
    double in;
    int64_t want;
  } rounds[] = {{2.5, 3}, {2.4, 2}, {-2.3, -3}, {-2.5, -3}, {0.49, 0}, {7.0, 7}};
  for (const auto& c : rounds) EXPECT_EQ(Round(c.in), c.want) << c.in;

  EXPECT_EQ(Percent{12345}.String(), "12.345%");
  EXPECT_EQ(Percent{5}.String(), "0.005%");
  EXPECT_EQ(Percent{100000}.String(), "100.000%");
  EXPECT_DOUBLE_EQ(Percent{12345}.Float(), 12.345);

  EXPECT_EQ(RoundTo(30ms, kClockRate), 40ms);
  EXPECT_EQ(RoundTo(29ms, kClockRate), 20ms);
  EXPECT_EQ(RoundTo(9ms, kClockRate), 0ms);
}

TEST(Flowrate, NewSampleRateAndWindow) {
  FakeClock clock;
  const struct {
    Duration rate, window;
    Duration want_rate;
    double want_window;
  } cases[] = {
      {0ms, 0ms, 100ms, 1.0},
      {30ms, 2s, 40ms, 2.0},
      {9ms, -1s, 100ms, 1.0},
      {-5ms, 500ms, 100ms, 0.5},
  };
  for (const auto& c : cases) {
    Monitor m(c.rate, c.window, &clock);
    EXPECT_EQ(m.SampleRate(), c.want_rate);
    EXPECT_DOUBLE_EQ(m.Window(), c.want_window);
  }
  EXPECT_EQ(ErrLimit.message(), "flowrate: flow rate limit exceeded");
}

TEST(Flowrate, SamplesMovingAverageAndStatus) {
  FakeClock clock;
  Monitor m(0s, 0s, &clock);
  Status fresh = m.Status();
  EXPECT_TRUE(fresh.Active);
  EXPECT_EQ(fresh.Duration, 0ns);
  EXPECT_EQ(fresh.InstRate + fresh.CurRate + fresh.AvgRate + fresh.PeakRate, 0);
  EXPECT_EQ(fresh.Progress, Percent{0});

  EXPECT_EQ(m.Update(1000), 1000);
  clock.Advance(60ms);
  m.Update(0);  // not yet a whole sample
  EXPECT_EQ(m.Status().Samples, 0);
  clock.Advance(40ms);
  Status s1 = m.Status();  // 100 ms: the sample closes at 10000 per second
  EXPECT_EQ(s1.Samples, 1);
  EXPECT_EQ(s1.Bytes, 1000);
  EXPECT_EQ(s1.InstRate, 10000);
  EXPECT_EQ(s1.CurRate, 10000);
  EXPECT_EQ(s1.AvgRate, 10000);
  EXPECT_EQ(s1.Duration, 100ms);

  // A 200 ms sample weighs e^-0.2 of the old average out.
  m.Update(500);
  clock.Advance(200ms);
  m.SetTransferSize(3000);
  Status s2 = m.Status();
  const double ema = 2500 + std::exp(-0.2) * (10000 - 2500);
  EXPECT_EQ(s2.Samples, 2);
  EXPECT_EQ(s2.InstRate, 2500);
  EXPECT_EQ(s2.CurRate, Round(ema));
  EXPECT_EQ(s2.PeakRate, 10000);
  EXPECT_EQ(s2.AvgRate, 5000);
  EXPECT_EQ(s2.BytesRem, 1500);
  EXPECT_EQ(s2.Progress, Percent{50000});
  EXPECT_EQ(s2.Idle, 200ms);
  // 1500 / (0.8 ema + 0.2 * 5000) = 0.1896 s, to the nearest 20 ms.
  EXPECT_EQ(s2.TimeRem, 180ms);

  m.SetTransferSize(-7);
  EXPECT_EQ(m.Status().BytesRem, 0);
  m.SetREMA(42.4);
  EXPECT_EQ(m.Status().CurRate, 42);
  EXPECT_EQ(m.Status().Samples, 3);
}

TEST(Flowrate, LimitCountsAndWaitsForTheNextSample) {
  FakeClock clock;
  Monitor m(0s, 0s, &clock);
  // 512000 per second over 100 ms samples: 51200 units a sample.
  EXPECT_EQ(m.Limit(100000, 512000, false), 51200);
  EXPECT_EQ(m.Limit(1034, 512000, false), 1034);
  m.Update(51000);
  EXPECT_EQ(m.Limit(1034, 512000, false), 200);
  m.Update(200);
  EXPECT_EQ(m.Limit(1034, 512000, false), 0);
  EXPECT_EQ(clock.slept(), 0ns);

  // Blocking: sleeps until the sample ends, then the new one is empty.
  clock.Advance(30ms);  // the clock reads 40 ms
  EXPECT_EQ(m.Limit(1034, 512000, true), 1034);
  EXPECT_EQ(clock.slept(), 60ms);

  // Tiny rates still allow one unit a sample.
  EXPECT_EQ(m.Limit(5, 1, false), 1);

  // want or rate below 1: want, without waiting, even when the sample is full.
  m.Update(60000);
  Duration before = clock.slept();
  EXPECT_EQ(m.Limit(0, 512000, true), 0);
  EXPECT_EQ(m.Limit(-3, 512000, true), -3);
  EXPECT_EQ(m.Limit(1034, 0, true), 1034);
  EXPECT_EQ(clock.slept(), before);
}

TEST(Flowrate, DoneStopsCounting) {
  FakeClock clock;
  Monitor m(0s, 0s, &clock);
  m.Update(700);
  clock.Advance(100ms);
  m.Update(0);                // closes the first sample
  m.Update(300);              // waits in the next
  EXPECT_EQ(m.Done(), 1000);  // the unfinished sample is counted
  Status s = m.Status();
  EXPECT_FALSE(s.Active);
  EXPECT_EQ(s.Samples, 2);
  EXPECT_EQ(s.InstRate, 0);  // an inactive monitor reports no current rates
  m.Update(5000);
  EXPECT_EQ(m.Done(), 1000);
  // Inactive: the whole want at once, full sample or not.
  EXPECT_EQ(m.Limit(999999, 10, true), 999999);
  EXPECT_EQ(clock.slept(), 0ns);
}

// The real clock: 1000 units a sample at 10000 per second, so moving 5000 units through
// a blocking Limit takes at least four sample boundaries.
TEST(Flowrate, BlockingLimitHoldsTheRateOnTheSystemClock) {
  Monitor m(0s, 0s);
  auto start = std::chrono::steady_clock::now();
  int64_t moved = 0;
  while (moved < 5000) moved += m.Update(m.Limit(1000, 10000, true));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

}  // namespace
}  // namespace corvex::p2p::connection::flowrate
