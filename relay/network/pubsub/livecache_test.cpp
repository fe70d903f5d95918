/*
 * Checks the window's rules on a clock the tests move by hand: what a put accepts, what falls out
 * when the slots run out, when a window expires and how sequence numbers compare. Most tests put
 * messages numbered by the fixture and read the numbers back through Get, which shows content and
 * order at once.
 */
#include "relay/network/pubsub/livecache.h"

#include <gtest/gtest.h>

#include "relay/common/log_test_util.h"
#include "relay/network/pubsub/log.h"
#include "relay/network/pubsub/pubsub_test_util.h"

namespace corvex::relay::network::pubsub {
namespace {

using namespace std::chrono_literals;
using testutil::Seqno;

const std::string kTopic = "0xowner";

// The cache's clock reads `now` through `this`, so adding to the field ages what is cached without
// any sleeping. The window has 30 slots and a lifetime of 60 s.
struct LiveCacheWindow : ::testing::Test {
  sync::TimePoint now = std::chrono::steady_clock::now();
  LiveCache cache{30, 60s, [this] { return now; }};
  PeerId author = testutil::NewPeerId();

  WireMessagePtr M(uint64_t seq, std::vector<std::string> topics = {kTopic}) {
    return testutil::Wire(author, seq, std::move(topics), "d" + std::to_string(seq));
  }
  std::vector<uint64_t> Seqs(const std::vector<WireMessagePtr>& v) {
    std::vector<uint64_t> out;
    for (const auto& m : v) out.push_back(*LiveSeq(m->GetSeqno()));
    return out;
  }
};

// Only one of 30 slots is used when 49 arrives, so the refusal comes from the comparison with the
// head and not from lack of room.
TEST_F(LiveCacheWindow, AcceptsOnlyNewerThanTheHeadEvenWhenNotFull) {
  EXPECT_TRUE(cache.Put(M(50))) << "first put into an empty window";
  EXPECT_FALSE(cache.Put(M(50))) << "duplicate of the head";
  EXPECT_FALSE(cache.Put(M(49))) << "older than the head, window not full";
  EXPECT_TRUE(cache.Put(M(51)));
  EXPECT_EQ(cache.Peek(kTopic), std::make_pair(uint64_t{51}, true));
  EXPECT_EQ(Seqs(cache.Get(kTopic, 0)), (std::vector<uint64_t>{50, 51}));
}

// With 30 slots, put 31 pushes out number 1 and leaves 2 to 31; the start given to Get is
// inclusive, so 29 yields three messages.
TEST_F(LiveCacheWindow, ThirtyFirstPutPushesTheOldestOut) {
  for (uint64_t s = 1; s <= 31; s++) ASSERT_TRUE(cache.Put(M(s))) << "put " << s;
  auto all = Seqs(cache.Get(kTopic, 0));
  ASSERT_EQ(all.size(), 30u);
  EXPECT_EQ(all.front(), 2u);
  EXPECT_EQ(all.back(), 31u);
  EXPECT_EQ(Seqs(cache.Get(kTopic, 29)), (std::vector<uint64_t>{29, 30, 31}));
  EXPECT_TRUE(cache.Get(kTopic, 32).empty()) << "start above the head";
  EXPECT_EQ(Seqs(cache.GetOne(kTopic)), (std::vector<uint64_t>{31}));
}

TEST_F(LiveCacheWindow, LifetimeCountsFromTheNewestEntryOnly) {
  ASSERT_TRUE(cache.Put(M(10)));
  now += 50s;
  ASSERT_TRUE(cache.Put(M(11)));
  now += 50s;  // the first entry is 100 s old, the head 50 s
  EXPECT_EQ(Seqs(cache.Get(kTopic, 0)), (std::vector<uint64_t>{10, 11}))
      << "old entries stay while messages keep arriving";
  // The age is compared with >=, so a head of exactly 60 s has expired and takes the rest of the
  // window with it.
  now += 10s;  // the head is now 60 s old
  EXPECT_EQ(cache.Peek(kTopic), std::make_pair(uint64_t{0}, false));
  EXPECT_TRUE(cache.GetOne(kTopic).empty());
  EXPECT_TRUE(cache.Put(M(3))) << "a lower number is accepted once the window expired";
  EXPECT_EQ(Seqs(cache.Get(kTopic, 0)), (std::vector<uint64_t>{3}));
}

TEST_F(LiveCacheWindow, RefusesBadMessagesWithoutChange) {
  common::testutil::CapturedLog log;
  common::SetLoggerLevel(Log().name(), common::Level::kWarn);
  // Two topics and no topic are both refused before the `seqno` is read, each with one warning,
  // hence the count of 2.
  EXPECT_FALSE(cache.Put(M(5, {kTopic, "other"})));
  EXPECT_FALSE(cache.Put(M(5, {})));
  auto msgs = log.Messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "Message must have exactly one topic"), 2);

  auto shortSeq = std::make_shared<pb::Message>(*M(5));
  // Seven bytes, one short of a sequence number; this refusal comes after the topic check and logs
  // no warning.
  shortSeq->seqno = pb::Bytes{0, 0, 0, 0, 0, 0, 5};
  EXPECT_FALSE(cache.Put(shortSeq));
  EXPECT_EQ(cache.Peek(kTopic), std::make_pair(uint64_t{0}, false));
  EXPECT_TRUE(cache.Get("never seen", 0).empty());
}

// Compared as signed numbers, 0x80.. would be negative and lose to 0x7f.., so this pair tells the
// two readings apart.
TEST_F(LiveCacheWindow, ComparesUnsignedAndReturnsTheWholeSeqno) {
  ASSERT_TRUE(cache.Put(M(0x7fffffffffffffffULL)));
  auto high = std::make_shared<pb::Message>(*M(0));
  high->seqno = Seqno(0x8000000000000000ULL);
  high->seqno->push_back(0xAA);  // bytes beyond the eighth are kept but not compared
  EXPECT_TRUE(cache.Put(high)) << "0x80.. is newer than 0x7f..";
  auto [s, ok] = cache.PeekStr(kTopic);
  ASSERT_TRUE(ok);
  EXPECT_EQ(s.size(), 9u);
  EXPECT_EQ(static_cast<uint8_t>(s[0]), 0x80);
  EXPECT_EQ(static_cast<uint8_t>(s[8]), 0xAA);
}

}  // namespace
}  // namespace corvex::relay::network::pubsub
