// The back-off delays, the two-queue cache and the back-off connector (on a fake clock,
// with real hosts on 127.0.0.1).
#include "platform/libp2p/discovery/backoff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/libp2p/discovery/backoff_connector.h"
#include "platform/libp2p/discovery/two_queue_cache.h"
#include "platform/libp2p/host/echo_host_test_util.h"

namespace corvex::libp2p::discovery {
namespace {

using namespace std::chrono_literals;
using host::testutil::Eventually;

TEST(Backoff, ExponentialDelaysWithFullJitter) {
  auto rng = std::make_shared<LockedRandom>(42);
  auto factory = ExponentialBackoff({}, rng);
  // Attempt n: [low, high) in seconds; low == high means exactly that.
  const std::pair<int, int> bounds[] = {{10, 10},  {10, 10},   {10, 25},   {10, 125},
                                        {10, 625}, {10, 3125}, {10, 3600}, {10, 3600}};
  std::vector<sync::Duration> top(std::size(bounds), sync::Duration::zero());
  for (int run = 0; run < 200; run++) {
    // A fresh strategy restarts at attempt 0, while the shared generator runs on, so the runs draw
    // different values.
    auto s = factory();
    for (size_t n = 0; n < std::size(bounds); n++) {
      auto d = s->Delay();
      SCOPED_TRACE("attempt " + std::to_string(n));
      auto [lo, hi] = bounds[n];
      if (lo == hi) {
        ASSERT_EQ(d, sync::Duration(std::chrono::seconds(lo)));
      } else {
        ASSERT_GE(d, sync::Duration(std::chrono::seconds(lo)));
        ASSERT_LT(d, sync::Duration(std::chrono::seconds(hi)));
      }
      top[n] = std::max(top[n], d);
    }
  }
  // The draws spread over their ranges: the ceilings are really there.
  EXPECT_GT(top[5], sync::Duration(2000s));
  // Attempt 7 is uniform on [10 s, 3600 s), so a single draw stays at or below 3000 s with a
  // chance of about 0.83; that all 200 do is vanishingly unlikely unless the ceiling is too low.
  EXPECT_GT(top[7], sync::Duration(3000s));
  auto s = factory();
  // The last attempt here asks for 5^99 s, far beyond a 64-bit tick count, so the cap before the
  // cast is what is tested.
  for (int i = 0; i < 100; i++) EXPECT_LT(s->Delay(), sync::Duration(3600s)) << "no overflow";
  s->Reset();
  // Back at attempt 0 the raw delay is 1 s, below min, so the result is exactly 10 s with no draw.
  EXPECT_EQ(s->Delay(), sync::Duration(10s));
  LockedRandom r(1);
  EXPECT_EQ(FullJitter(5s, 10s, 1h, r), sync::Duration(10s));
  EXPECT_EQ(FullJitter(10s, 10s, 1h, r), sync::Duration(10s));
}

TEST(TwoQueueCache, OneOffKeysDoNotPushOutKeysUsedAgain) {
  TwoQueueCache<int, int> c(8);  // a quarter, 2, for keys seen once
  c.Add(1, 1);
  c.Add(2, 2);
  ASSERT_TRUE(c.Get(1));  // 1 and 2 used again: frequent
  ASSERT_TRUE(c.Get(2));
  // Twenty new keys are more than the whole capacity of 8, so a cache ordered by last use alone
  // would have dropped 1 and 2.
  for (int k = 100; k < 120; k++) c.Add(k, k);  // a flood of one-off keys
  EXPECT_TRUE(c.Contains(1));
  EXPECT_TRUE(c.Contains(2));
  EXPECT_LE(c.size(), 8u);
  EXPECT_FALSE(c.Contains(100));
  // A key evicted from "recent" and soon added again goes to "frequent".
  c.Add(118, 0);
  c.Add(119, 0);
  EXPECT_TRUE(c.Contains(118));
  EXPECT_EQ(*c.Get(119), 0) << "an add of a present key replaces its value";
}

TEST(BackoffConnector, DialsOncePerBackoffDelay) {
  auto me = host::testutil::MakeEchoHost();
  auto other = host::testutil::MakeEchoHost();
  sync::TimePoint now = sync::TimePoint() + 1000h;
  std::mutex clock_mu;
  auto clock = [&] {
    std::lock_guard lock(clock_mu);
    return now;
  };
  auto advance = [&](sync::Duration d) {
    std::lock_guard lock(clock_mu);
    now += d;
  };
  BackoffConnector conn(*me, 100, 120s, ExponentialBackoff({}, std::make_shared<LockedRandom>(7)),
                        clock);
  ASSERT_TRUE(conn.Start());
  AddrInfo target{other->id(), other->Addrs()};
  auto feed = [&](std::vector<AddrInfo> peers) {
    // The channel has room for each record, so TrySend needs no reader. Closing it lets Connect
    // return once it has drained the records, which is why dials() can be read straight after
    // feed; the connection itself is made on a worker and has to be waited for.
    sync::Chan<AddrInfo> ch(peers.size());
    for (auto& p : peers) ch.TrySend(p);
    ch.Close();
    conn.Connect(sync::Context(), ch);
  };
  {
    SCOPED_TRACE("ourselves, an empty ID and the peer twice: one dial");
    feed({AddrInfo{me->id(), me->Addrs()}, AddrInfo{}, target, target});
    EXPECT_EQ(conn.dials(), 1u);
    ASSERT_TRUE(Eventually([&] { return me->Connected(other->id()); }));
  }
  me->Disconnect(other->id());
  // The link must be down before the next dial, since Dial does nothing for a connected peer and
  // the later check for a connection would pass on the old one.
  ASSERT_TRUE(Eventually([&] { return !me->Connected(other->id()); }));
  {
    SCOPED_TRACE("9 s later: still inside the first delay of 10 s");
    advance(9s);
    feed({target});
    EXPECT_EQ(conn.dials(), 1u);
  }
  {
    SCOPED_TRACE("10 s after the first: dialled again");
    // The clock now stands at 9 + 1 = 10 s, exactly the next allowed time, which counts as
    // allowed.
    advance(1s);
    feed({target});
    EXPECT_EQ(conn.dials(), 2u);
    EXPECT_TRUE(Eventually([&] { return me->Connected(other->id()); }));
  }
  {
    SCOPED_TRACE("a context that has ended reads nothing");
    auto [ctx, cancel] = sync::WithCancel(sync::Context());
    cancel();
    // An hour outlasts the pending delay of 10 s, so only the ended context can keep the count at
    // 2.
    advance(1h);
    sync::Chan<AddrInfo> ch(1);
    ch.TrySend(target);
    conn.Connect(ctx, ch);
    EXPECT_EQ(conn.dials(), 2u);
  }
}

}  // namespace
}  // namespace corvex::libp2p::discovery
