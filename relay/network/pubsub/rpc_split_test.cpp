#include "relay/network/pubsub/rpc_split.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "relay/network/pubsub/pubsub.h"
#include "relay/network/pubsub/pubsub_test_util.h"

namespace corvex::relay::network::pubsub {
namespace {

constexpr size_t kLimit = defaultMaxMessageSize;

std::shared_ptr<RPC> WithMessages(const std::vector<size_t>& data_sizes) {
  auto rpc = std::make_shared<RPC>();
  auto author = testutil::NewPeerId();
  uint64_t seq = 1;
  for (size_t n : data_sizes) {
    auto m = testutil::Wire(author, seq++, {"0xowner"}, std::string(n, 'x'));
    rpc->publish.push_back(m);
  }
  return rpc;
}

// The data length that makes a one-message RPC encode to exactly `total` bytes.
size_t DataForTotal(size_t total) {
  size_t lo = 0, hi = total;
  while (lo < hi) {
    size_t mid = (lo + hi + 1) / 2;
    if (WithMessages({mid})->Size() <= total)
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

TEST(FragmentRPC, SplitsFromTheLimitOnAndNotBelow) {
  for (size_t total : {kLimit - 1, kLimit}) {
    SCOPED_TRACE("total " + std::to_string(total));
    auto rpc = WithMessages({DataForTotal(total)});
    ASSERT_EQ(rpc->Size(), total) << "fixture";
    auto parts = fragmentRPC(rpc, kLimit);
    ASSERT_TRUE(parts) << parts.error().message();
    if (total < kLimit) {
      ASSERT_EQ(parts->size(), 1u);
      EXPECT_EQ(parts->front(), rpc) << "queued whole, not rebuilt";
    } else {
      EXPECT_NE(parts->front(), rpc) << "an RPC of the limit is split";
      // The size estimate counts one byte of framing per item, so the one part may reach
      // the limit itself, which the frame reader still accepts.
      for (const auto& p : *parts) EXPECT_LE(p->Size(), kLimit);
    }
  }
}

TEST(FragmentRPC, CatchUpOfThirtySlicesBecomesThirtyOneParts) {
  auto rpc = WithMessages(std::vector<size_t>(30, 921600));
  rpc->control.emplace();
  pb::ControlGraft g;
  g.topicID = "0xowner";
  g.direction = pb::DirectionDownstream;
  rpc->control->graft.push_back(g);
  rpc->from = testutil::NewPeerId();

  auto parts = fragmentRPC(rpc, kLimit);
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 31u);
  for (size_t i = 0; i < 30; i++) {
    SCOPED_TRACE("part " + std::to_string(i));
    const auto& p = *(*parts)[i];
    ASSERT_EQ(p.publish.size(), 1u);
    EXPECT_EQ(p.publish[0], rpc->publish[i]) << "messages shared in order";
    EXPECT_FALSE(p.control);
    EXPECT_EQ(p.from, rpc->from);
  }
  const auto& last = *parts->back();
  EXPECT_TRUE(last.publish.empty());
  ASSERT_TRUE(last.control);
  EXPECT_EQ(last.control->graft.size(), 1u);
}

TEST(FragmentRPC, OrdersMessagesSubscriptionsThenControl) {
  auto rpc = WithMessages({600000, 600000});
  for (int i = 0; i < 3; i++) {
    pb::RPC::SubOpts s;
    s.subscribe = true;
    s.topicid = "t" + std::to_string(i);
    rpc->subscriptions.push_back(s);
  }
  rpc->control.emplace();
  pb::ControlPrune pr;
  pr.topicID = "t0";
  pr.backoff = 60;
  rpc->control->prune.push_back(pr);

  auto parts = fragmentRPC(rpc, kLimit);
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0]->publish.size(), 1u);
  EXPECT_EQ((*parts)[1]->publish.size(), 1u);
  EXPECT_EQ((*parts)[1]->subscriptions.size(), 3u) << "subscriptions follow the messages";
  EXPECT_FALSE((*parts)[1]->control);
  ASSERT_TRUE((*parts)[2]->control) << "a control part below the limit travels whole, last";
  EXPECT_EQ((*parts)[2]->control->prune.size(), 1u);
}

TEST(FragmentRPC, CutsALargeIHaveIntoEntriesOfTheSameTopic) {
  auto rpc = std::make_shared<RPC>();
  rpc->control.emplace();
  pb::ControlIHave ih;
  ih.topicID = "/chat/x";
  for (int i = 0; i < 30000; i++) ih.messageIDs.push_back(std::string(40, 'a' + i % 26));
  rpc->control->ihave.push_back(ih);
  ASSERT_GE(rpc->Size(), kLimit) << "fixture";

  auto parts = fragmentRPC(rpc, kLimit);
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_GT(parts->size(), 1u);
  size_t ids = 0;
  for (const auto& p : *parts) {
    EXPECT_LT(p->Size(), kLimit);
    if (!p->control) continue;
    for (const auto& e : p->control->ihave) {
      EXPECT_EQ(e.GetTopicID(), "/chat/x");
      ids += e.messageIDs.size();
    }
  }
  EXPECT_EQ(ids, 30000u) << "no ID lost";
}

TEST(FragmentRPC, AMessageAboveTheLimitFailsTheSplit) {
  auto rpc = WithMessages({1000, kLimit + 1});
  auto parts = fragmentRPC(rpc, kLimit);
  ASSERT_FALSE(parts);
  size_t len = rpc->publish[1]->Size();
  EXPECT_EQ(parts.error().message(),
            "message with len=" + std::to_string(len) + " exceeds limit 1048576");
}

TEST(FragmentMessageIds, BucketsByCostAndDropsOversizeIds) {
  struct Case {
    std::vector<std::string> ids;
    size_t limit;
    std::vector<size_t> bucket_sizes;
  } cases[] = {
      {{}, 10, {0}},
      {{"abc", "def"}, 10, {2}},               // 5 + 5 = 10, not above
      {{"abc", "def", "g"}, 10, {2, 1}},       // 13 > 10 starts a new bucket
      {{"abcdefghijk"}, 10, {0}},              // cost 13 > 10: left out, one empty bucket
      {{"abcdefghijk", "ab", "cd"}, 10, {2}},  // oversize ID skipped, rest kept
  };
  for (const auto& c : cases) {
    auto out = fragmentMessageIds(c.ids, c.limit);
    std::vector<size_t> sizes;
    for (const auto& b : out) sizes.push_back(b.size());
    EXPECT_EQ(sizes, c.bucket_sizes) << "first id " << (c.ids.empty() ? "-" : c.ids[0]);
  }
}

TEST(Shuffles, KeepTheElementsAndReachEveryOrder) {
  std::vector<std::string> none, one{"a"};
  shuffleStrings(none);
  shuffleStrings(one);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(one, std::vector<std::string>{"a"});

  std::map<std::vector<std::string>, int> seen;
  for (int i = 0; i < 3000; i++) {
    std::vector<std::string> v{"a", "b", "c"};
    shuffleStrings(v);
    seen[v]++;
  }
  ASSERT_EQ(seen.size(), 6u) << "every permutation of three appears";
  for (const auto& [order, n] : seen) EXPECT_GT(n, 350) << "roughly uniform (expect ~500)";
}

}  // namespace
}  // namespace corvex::relay::network::pubsub
