/*
 * Checks the cache's expiry against a clock that moves only when a test moves it, then the byte
 * layout of default message IDs and the text form of durations.
 */
#include "relay/network/pubsub/time_cache.h"

#include <gtest/gtest.h>

#include "relay/network/pubsub/duration_text.h"
#include "relay/network/pubsub/message.h"

namespace corvex::relay::network::pubsub {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  sync::TimePoint now{};
  // The returned function reads this object on each call, so the clock must outlive the cache and
  // stay where it is.
  NowFunction Fn() {
    return [this] { return now; };
  }
};

TEST(TimeCache, ExpiresOnlyWhenALaterInsertSweeps) {
  FakeClock clock;
  TimeCache seen(TimeCacheDuration, clock.Fn());
  ASSERT_TRUE(seen.Add("a"));
  EXPECT_FALSE(seen.Add("a")) << "a second insert of a present ID";

  clock.now += 100s;
  EXPECT_TRUE(seen.Has("a")) << "within the window";

  clock.now += 30s;  // 130 s after "a"
  EXPECT_TRUE(seen.Has("a")) << "a lookup never expires anything";
  ASSERT_TRUE(seen.Add("b"));  // sweeps "a" on the way in
  EXPECT_FALSE(seen.Has("a"));
  EXPECT_TRUE(seen.Add("a")) << "after the sweep the old ID is new again";
}

TEST(TimeCache, SweepStopsAtFirstYoungerEntryAndKeepsExactlyTheSpan) {
  FakeClock clock;
  TimeCache seen(TimeCacheDuration, clock.Fn());
  seen.Add("old");
  clock.now += 10s;
  seen.Add("young");
  // At 120 s the age equals the span and the comparison is strict, so "old" stays. One second
  // later it is 121 s old and goes, while "young" at 111 s stops the sweep, leaving "young", "c"
  // and "d".
  clock.now += 110s;  // "old" is exactly 120 s old: not older than the span
  seen.Add("c");
  EXPECT_TRUE(seen.Has("old"));
  clock.now += 1s;
  seen.Add("d");
  EXPECT_FALSE(seen.Has("old"));
  EXPECT_TRUE(seen.Has("young"));
  EXPECT_EQ(seen.Size(), 3u);
}

TEST(MessageId, IsFromThenSeqnoAndAbsentFieldsAddNothing) {
  pb::Message m;
  EXPECT_EQ(DefaultMsgIdFn(m), "") << "neither field";
  m.from = pb::Bytes{0x00, 0x24, 0x08};
  m.seqno = pb::Bytes{0, 0, 0, 0, 0, 0, 1, 2};
  // The length is given because the literal contains zero bytes, the first of which would
  // otherwise end the string: 3 bytes of from plus 8 of seqno.
  EXPECT_EQ(DefaultMsgIdFn(m), std::string("\x00\x24\x08\x00\x00\x00\x00\x00\x00\x01\x02", 11));
  m.from.reset();
  EXPECT_EQ(DefaultMsgIdFn(m), std::string("\x00\x00\x00\x00\x00\x00\x01\x02", 8));
}

TEST(DurationText, MatchesTheUsualNotation) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},       {850ns, "850ns"},  {1500ns, "1.5\xC2\xB5s"},
      {1500us, "1.5ms"}, {1ms, "1ms"},      {2s + 1us, "2.000001s"},
      {90s, "1m30s"},    {3600s, "1h0m0s"}, {-1500us, "-1.5ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.want) << c.d.count() << "ns";
}

}  // namespace
}  // namespace corvex::relay::network::pubsub
