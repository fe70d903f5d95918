/*
 * Checks how an outgoing RPC is cut into parts that fit a length-limited frame, and also covers
 * the bucketing of message IDs and the string shuffle. The fixtures search for payloads that
 * encode to an exact number of bytes, so that a case can sit on the limit or one byte past it. The
 * main test sends the parts from fragmentRPC through the frame reader, gathers what comes back
 * with Collect and compares it with the original RPC. The other tests pin down the order of parts,
 * the sharing of messages and the failure on a message that cannot fit.
 */
#include "relay/network/pubsub/rpc_split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "relay/network/pubsub/pb/frame.h"
#include "relay/network/pubsub/pb/frame_test_util.h"
#include "relay/network/pubsub/pubsub.h"
#include "relay/network/pubsub/pubsub_test_util.h"

namespace corvex::relay::network::pubsub {
namespace {

constexpr size_t kLimit = kDefaultMaxMessageSize;

// All messages come from one new author with sequence numbers from 1, so equal payloads still make
// distinct messages.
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
  // Searches for the largest fitting data length, relying on the encoded size not shrinking as
  // data grows. It returns 0 when even an empty message is over `total`, and can land below
  // `total` where a longer length prefix skips a value, so the caller checks the size.
  size_t lo = 0, hi = total;
  while (lo < hi) {
    // Rounding up is needed: with lo = 4 and hi = 5, a mid rounded down is 4 and lo = mid would
    // loop forever.
    size_t mid = (lo + hi + 1) / 2;
    if (WithMessages({mid})->Size() <= total)
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

// A message of exactly `size` encoded bytes.
std::shared_ptr<pb::Message> MessageOfSize(const PeerId& author, uint64_t seq, size_t size) {
  auto m = testutil::Wire(author, seq, {"0xowner"}, "");
  size_t lo = 0, hi = size;
  while (lo < hi) {
    size_t mid = (lo + hi + 1) / 2;
    m->data = pb::Bytes(mid, 'x');
    if (m->Size() <= size)
      lo = mid;
    else
      hi = mid - 1;
  }
  m->data = pb::Bytes(lo, 'x');
  // Some sizes cannot be hit: going from 127 to 128 data bytes also lengthens the length prefix,
  // so the message grows by two bytes at once.
  EXPECT_EQ(m->Size(), size) << "no data length gives a message of this size";
  return m;
}

std::shared_ptr<RPC> WithMessagesOfSize(const std::vector<size_t>& sizes) {
  auto rpc = std::make_shared<RPC>();
  auto author = testutil::NewPeerId();
  uint64_t seq = 1;
  for (size_t n : sizes) rpc->publish.push_back(MessageOfSize(author, seq++, n));
  return rpc;
}

// The first four bytes hold the index, low byte first, so IDs of four bytes or more are distinct
// and a swap shows: index 300 starts with 0x2c 0x01 0x00 0x00. Shorter IDs lose the higher index
// bytes and can repeat.
std::vector<std::string> Ids(size_t n, size_t len) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < n; i++) {
    std::string id(len, 'a');
    for (size_t b = 0; b < 4 && b < len; b++) id[b] = static_cast<char>(i >> (8 * b));
    ids.push_back(std::move(id));
  }
  return ids;
}

// An empty list adds no entry, so a case can use IHAVE or IWANT alone; the control section is
// present either way. `topic` goes to the IHAVE only.
std::shared_ptr<RPC> WithGossip(std::vector<std::string> ihave, std::vector<std::string> iwant,
                                const std::string& topic = "/chat/room") {
  auto rpc = std::make_shared<RPC>();
  auto& ctl = rpc->control.emplace();
  if (!ihave.empty()) {
    pb::ControlIHave ih;
    ih.topicID = topic;
    ih.messageIDs = std::move(ihave);
    ctl.ihave.push_back(std::move(ih));
  }
  if (!iwant.empty()) {
    pb::ControlIWant iw;
    iw.messageIDs = std::move(iwant);
    ctl.iwant.push_back(std::move(iw));
  }
  return rpc;
}

// Everything a split must keep, in order: the messages, the subscriptions, the GRAFT and
// PRUNE entries, and the IDs of IHAVE (by topic) and IWANT.
struct Content {
  // ID lists are joined across entries, so cutting one IHAVE into several is no difference, but a
  // lost, doubled or reordered ID is.
  std::vector<std::string> messages, subs, grafts, prunes, iwant;
  std::map<std::string, std::vector<std::string>> ihave;
  bool operator==(const Content&) const = default;
};
// Adds to `c` without clearing it, so one call per part builds up the same content as a single
// call on the whole RPC.
void Collect(const pb::RPC& r, Content& c) {
  for (const auto& m : r.publish) c.messages.push_back(DefaultMsgIdFn(*m));
  for (const auto& s : r.subscriptions) c.subs.emplace_back(s.GetTopicid());
  if (!r.control) return;
  for (const auto& g : r.control->graft) c.grafts.emplace_back(g.GetTopicID());
  for (const auto& p : r.control->prune) c.prunes.emplace_back(p.GetTopicID());
  for (const auto& w : r.control->iwant) {
    c.iwant.insert(c.iwant.end(), w.messageIDs.begin(), w.messageIDs.end());
  }
  for (const auto& h : r.control->ihave) {
    auto& ids = c.ihave[std::string(h.GetTopicID())];
    ids.insert(ids.end(), h.messageIDs.begin(), h.messageIDs.end());
  }
}

// Every split part must get through a 1 MiB frame reader, which refuses anything longer,
// and together the parts carry what the RPC carried.
TEST(FragmentRPC, EveryPartReadsBackThroughTheFrameReader) {
  struct Case {
    std::string name;
    std::function<std::shared_ptr<RPC>()> rpc;
    size_t parts;
  };
  const size_t slice = 921698;  // a live slice of 921,600 data bytes, as a message
  std::vector<Case> cases = {
      // Two messages side by side cost their sizes plus 8 bytes of keys and lengths.
      {"pair summing to limit-8",
       [&] {
         // 921698 + 126870 + 8 = 1048576, the limit itself: the splitter takes over, yet one part
         // is enough.
         return WithMessagesOfSize({slice, kLimit - 8 - slice});
       },
       1},
      {"pair summing to limit-7",
       [&] {
         // The second message is one byte longer here, which makes 1048577 in total and forces a
         // second part.
         return WithMessagesOfSize({slice, kLimit - 7 - slice});
       },
       2},
      {"pair summing to limit-6",
       [&] {
         return WithMessagesOfSize({600000, kLimit - 6 - 600000});
       },
       2},
      {"pair summing to limit-5",
       [&] {
         return WithMessagesOfSize({524288, kLimit - 5 - 524288});
       },
       2},
      // An owner's cache: slice 1 full, slice 2 the rest of the segment, then the info.
      {"remainder slice after a full slice",
       [&] {
         return WithMessagesOfSize({slice, 126871});
       },
       2},
      {"full, remainder, info, full",
       [&] {
         // The 80-byte message joins the remainder (126875 + 82 bytes); the second full slice
         // needs 921702 more, which is past the limit.
         return WithMessagesOfSize({slice, 126871, 80, slice});
       },
       3},
      {"the largest message a frame can hold", [&] { return WithMessagesOfSize({kLimit - 4}); }, 1},
      {"1,100 IHAVE IDs of 1,008 bytes", [] { return WithGossip(Ids(1100, 1008), {}); }, 2},
      {"1,100 IWANT IDs of 1,008 bytes", [] { return WithGossip({}, Ids(1100, 1008)); }, 2},
      {"IHAVE and IWANT of 1,008-byte IDs",
       [] { return WithGossip(Ids(1100, 1008), Ids(1100, 1008)); }, 4},
      {"IDs at the one-byte length boundary",
       [] { return WithGossip(Ids(8250, 127), Ids(8200, 128)); }, 4},
      {"slices, subscriptions and gossip together",
       [&] {
         // Four parts: one per message, with the subscription riding on the second, and two for
         // control, whose IDs alone take 1100 × 1011 = 1112100 bytes.
         auto rpc = WithGossip(Ids(1100, 1008), {});
         auto msgs = WithMessagesOfSize({slice, 126871});
         rpc->publish = msgs->publish;
         pb::RPC::SubOpts sub;
         sub.subscribe = true;
         sub.topicid = "/chat/room";
         rpc->subscriptions.push_back(sub);
         rpc->control->graft.push_back(pb::ControlGraft{.topicID = "/chat/room"});
         return rpc;
       },
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built here and not in the table, so one case's megabytes are alive at a time and a fixture
    // failure is reported under the case name.
    auto rpc = c.rpc();
    ASSERT_GE(rpc->Size(), kLimit) << "the fixture must need a split";
    auto parts = fragmentRPC(rpc, kLimit);
    ASSERT_TRUE(parts) << parts.error().message();
    EXPECT_EQ(parts->size(), c.parts);

    auto back = pb::ThroughFrameReader(*parts);
    ASSERT_TRUE(back) << "the frame reader refused a part: " << back.error().message();
    Content want, got;
    Collect(*rpc, want);
    for (size_t i = 0; i < parts->size(); i++) {
      SCOPED_TRACE("part " + std::to_string(i) + " of " + std::to_string((*parts)[i]->Size()) +
                   " bytes");
      EXPECT_LE((*parts)[i]->Size(), kLimit);
      // Re-encoding what was read must give the very bytes sent, which also covers fields that
      // Collect does not look at.
      EXPECT_EQ((*back)[i].Marshal(), (*parts)[i]->Marshal());
      Collect((*back)[i], got);
    }
    EXPECT_EQ(got, want) << "the parts carry everything, in order";
  }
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
      // The one part may reach the limit itself, which the frame reader still accepts.
      for (const auto& p : *parts) EXPECT_LE(p->Size(), kLimit);
    }
  }
}

TEST(FragmentRPC, CatchUpOfThirtySlicesBecomesThirtyOneParts) {
  // Two slices of 921600 bytes do not fit in one part, so each of the thirty takes its own and the
  // GRAFT goes into one more.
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
    // Compares pointers: the parts share the message objects with the original RPC, so the slices
    // are not copied.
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
  // The second part holds only some 600 KB, so the PRUNE would fit there; control still gets a
  // part of its own.
  EXPECT_FALSE((*parts)[1]->control);
  ASSERT_TRUE((*parts)[2]->control) << "a control part below the limit travels whole, last";
  EXPECT_EQ((*parts)[2]->control->prune.size(), 1u);
}

TEST(FragmentRPC, CutsALargeIHaveIntoEntriesOfTheSameTopic) {
  auto rpc = std::make_shared<RPC>();
  rpc->control.emplace();
  pb::ControlIHave ih;
  ih.topicID = "/chat/x";
  // Each ID costs 42 bytes with key and length, 1260000 in all, so one part cannot hold them. Only
  // 26 different IDs occur, so the final count also shows that repeated IDs are not merged.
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

TEST(FragmentRPC, AMessageNoFrameCanHoldFailsTheSplit) {
  // With its key and three length bytes, a message of limit-3 bytes needs limit+1.
  for (size_t size : {kLimit - 3, kLimit + 1}) {
    // The 1000-byte message would fit a part, but one message that cannot fit fails the whole
    // call.
    auto rpc = WithMessagesOfSize({1000, size});
    auto parts = fragmentRPC(rpc, kLimit);
    ASSERT_FALSE(parts) << size;
    EXPECT_EQ(parts.error().message(),
              "message with len=" + std::to_string(size) + " exceeds limit 1048576");
  }
}

// An ID costs its length plus 2 bytes, or plus 3 from 128 bytes on, and a bucket may reach the
// limit exactly. Two 127-byte IDs cost 2 × 129 = 258 and share a bucket of 258; two of 128 bytes
// cost 262 and cannot share one of 261. Even when no ID is kept, the result has one bucket.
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
      // From 128 bytes on an ID's length takes two bytes: 131 each.
      {{std::string(127, 'a'), std::string(127, 'b')}, 258, {2}},
      {{std::string(128, 'a'), std::string(128, 'b')}, 261, {1, 1}},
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
  // Six orders over 3000 rounds give 500 each with a standard deviation of about 20, so the floor
  // of 350 is some seven deviations away and a fair shuffle will hardly ever miss it.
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
