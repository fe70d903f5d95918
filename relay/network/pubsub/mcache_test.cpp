/*
 * Follows messages through the heartbeat windows by calling Shift by hand, and checks what is
 * advertised, what is still served and how hand-overs are counted. IDs come from the default
 * function, author plus sequence number, except where a test sets its own.
 */
#include "relay/network/pubsub/mcache.h"

#include <gtest/gtest.h>

#include "relay/network/pubsub/pubsub_test_util.h"

namespace corvex::relay::network::pubsub {
namespace {

using testutil::NewPeerId;
using testutil::Wire;

// After k shifts the entry sits in window k: advertised while k is below 3, served while k is
// below 5, and erased by the fifth shift.
TEST(MessageCache, AdvertisedForThreeHeartbeatsServedForFive) {
  MessageCache mc(3, 5);
  auto author = NewPeerId();
  auto m = Wire(author, 1, {"t"}, "a");
  std::string id = DefaultMsgIdFn(*m);
  mc.Put(m);
  auto peer = NewPeerId();
  // After each shift: whether still advertised, whether still served.
  const struct {
    bool advertised, served;
  } want[] = {{true, true},  {true, true},  {true, true},
              {false, true}, {false, true}, {false, false}};
  for (size_t shifts = 0; shifts < std::size(want); shifts++) {
    SCOPED_TRACE("after " + std::to_string(shifts) + " shifts");
    auto ids = mc.GetGossipIDs("t");
    EXPECT_EQ(!ids.empty(), want[shifts].advertised);
    auto [got, count] = mc.GetForPeer(id, peer);
    EXPECT_EQ(got != nullptr, want[shifts].served);
    if (got) {
      EXPECT_EQ(got.get(), m.get()) << "the cache must hand out the same object";
    }
    mc.Shift();
  }
  EXPECT_EQ(mc.size(), 0u);
  // A lookup of an erased ID returns 0 and starts no new count.
  EXPECT_EQ(mc.GetForPeer(id, peer).second, 0);
}

TEST(MessageCache, GossipIdsByTopicInWindowOrder) {
  MessageCache mc(3, 5);
  auto author = NewPeerId();
  auto old = Wire(author, 1, {"a"}, "old");
  // Topic "a" is named twice, yet the search stops at the first match, so the entry gives its ID
  // once.
  auto both = Wire(author, 2, {"a", "b", "a"}, "both");
  auto other = Wire(author, 3, {"c"}, "other");
  mc.Put(old);
  mc.Shift();
  mc.Put(both);
  mc.Put(other);
  EXPECT_EQ(mc.GetGossipIDs("a"),
            (std::vector<std::string>{DefaultMsgIdFn(*both), DefaultMsgIdFn(*old)}))
      << "newest window first, a repeated topic listed once";
  EXPECT_EQ(mc.GetGossipIDs("b"), std::vector<std::string>{DefaultMsgIdFn(*both)});
  EXPECT_TRUE(mc.GetGossipIDs("ab").empty()) << "topics match exactly";
  EXPECT_TRUE(mc.GetGossipIDs("z").empty());
}

TEST(MessageCache, CountsArePerMessageAndPeer) {
  MessageCache mc(3, 5);
  // Both messages have number 1; their different authors keep the IDs apart.
  auto m1 = Wire(NewPeerId(), 1, {"t"}, "1");
  auto m2 = Wire(NewPeerId(), 1, {"t"}, "2");
  mc.Put(m1);
  mc.Put(m2);
  auto a = NewPeerId(), b = NewPeerId();
  for (int i = 1; i <= 3; i++) EXPECT_EQ(mc.GetForPeer(DefaultMsgIdFn(*m1), a).second, i);
  EXPECT_EQ(mc.GetForPeer(DefaultMsgIdFn(*m1), b).second, 1);
  EXPECT_EQ(mc.GetForPeer(DefaultMsgIdFn(*m2), a).second, 1);
  EXPECT_EQ(mc.GetForPeer("unknown", a).second, 0);
}

TEST(MessageCache, SecondPutOfOneIdLeavesWithTheOlderEntry) {
  MessageCache mc(3, 5);
  auto author = NewPeerId();
  auto first = Wire(author, 7, {"t"}, "first");
  // Same author and number as `first`, so the ID is the same although the payload differs.
  auto second = Wire(author, 7, {"t"}, "second");
  std::string id = DefaultMsgIdFn(*first);
  auto peer = NewPeerId();
  mc.Put(first);
  mc.GetForPeer(id, peer);
  mc.Shift();
  mc.Put(second);
  EXPECT_EQ(mc.Get(id).get(), second.get()) << "a later put replaces the stored message";
  EXPECT_EQ(mc.GetForPeer(id, peer).second, 2) << "counts survive the replacement";
  // The first entry is already in window 1, so the fourth shift drops it and the ID, while the
  // second entry has only reached window 4.
  for (int i = 0; i < 4; i++) mc.Shift();
  EXPECT_EQ(mc.Get(id), nullptr) << "shifting out the older entry removes the ID";
  mc.Put(second);
  EXPECT_EQ(mc.GetForPeer(id, peer).second, 1) << "counts went with the ID";
}

TEST(MessageCache, CustomIdFunction) {
  MessageCache mc(1, 2);
  // The plus turns the lambda into the plain function pointer that MsgIdFunction is. It is set
  // before Put, which computes the ID under which the message is stored.
  mc.SetMsgIdFn(+[](const pb::Message& m) {
    auto d = m.GetData();
    return std::string(d.begin(), d.end());
  });
  mc.Put(Wire(NewPeerId(), 1, {"t"}, "key"));
  EXPECT_NE(mc.Get("key"), nullptr);
}

TEST(MessageCacheDeathTest, GossipLargerThanHistoryAborts) {
  EXPECT_NO_FATAL_FAILURE(NewMessageCache(3, 5));
  // The pattern is a regular expression matched against the child process's stderr, so the literal
  // parentheses are escaped.
  EXPECT_DEATH(NewMessageCache(6, 5),
               "invalid parameters for message cache; gossip slots \\(6\\) cannot be larger "
               "than history slots \\(5\\)");
}

}  // namespace
}  // namespace corvex::relay::network::pubsub
