// The routing table's bucket and refresh rules, step by step on a fake clock.
#include "platform/libp2p/kaddht/routing_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/libp2p/kaddht/key.h"

namespace corvex::libp2p::kaddht {
namespace {

struct FakeClock {
  sync::TimePoint t = sync::TimePoint() + std::chrono::hours(1000);
  // The lambda reads t through this, so moving t moves the table's time. The clock must therefore
  // stay in place and outlive the table.
  std::function<sync::TimePoint()> Fn() {
    return [this] { return t; };
  }
};

// Lets a failed comparison print the result by name instead of as a number.
const char* Name(AddResult r) {
  switch (r) {
    case AddResult::kAdded:
      return "added";
    case AddResult::kPresent:
      return "present";
    case AddResult::kReplaced:
      return "replaced";
    case AddResult::kFull:
      return "full";
    case AddResult::kSelf:
      return "self";
  }
  return "?";
}

class RoutingTableTest : public ::testing::Test {
 protected:
  // The IDs are random on each run; the tests rely only on which bucket a peer falls in.
  RoutingTableTest() : self_(RandomPeerIdWithCpl(KadKey{}, 0)) {
    RoutingTableOptions o;
    o.now = clock_.Fn();
    table_ = std::make_unique<RoutingTable>(self_, o);
  }
  // Each call makes a new peer, so a test that needs the same one twice must keep it.
  PeerId PeerAt(int cpl) { return RandomPeerIdWithCpl(KeyFor(self_), cpl); }

  // Declared before table_ so that it is destroyed after it, as the table's clock function points
  // here.
  FakeClock clock_;
  PeerId self_;
  std::unique_ptr<RoutingTable> table_;
};

TEST_F(RoutingTableTest, RandomIdsLandInTheBucketAsked) {
  for (int cpl : {0, 1, 7, 15}) {
    EXPECT_EQ(table_->CplOf(KeyFor(PeerAt(cpl))), cpl);
  }
}

// k = 20 per bucket; a full bucket takes a newcomer only in place of a member that has
// not been useful for over an hour.
TEST_F(RoutingTableTest, BucketAdmissionAndReplacement) {
  std::vector<PeerId> b0;
  // Twenty peers fill the bucket; b0[20] and b0[21] are the newcomers that try to get in.
  for (int i = 0; i < 22; i++) b0.push_back(PeerAt(0));
  PeerId deep = PeerAt(5);
  // The steps share one table and build on each other, so their order matters. Member 1 was last
  // useful at 0 min: at 60 min that is exactly the grace and not over it, at 61 min it is over.
  // The others were renewed at 30 min and are safe from replacement at 61.
  struct Step {
    const char* what;
    std::chrono::minutes at;
    std::function<AddResult()> op;
    AddResult want;
    size_t bucket0;  // members of bucket 0 afterwards
  } steps[] = {
      {"our own ID never enters", 0min, [&] { return table_->TryAdd(self_, true); },
       AddResult::kSelf, 0},
      {"first member", 0min, [&] { return table_->TryAdd(b0[0], false); }, AddResult::kAdded, 1},
      {"the same peer again", 0min, [&] { return table_->TryAdd(b0[0], true); },
       AddResult::kPresent, 1},
      {"fill to k = 20", 0min,
       [&] {
         // Adds members 1 to 18; with b0[0] from before and b0[19] below, the bucket reaches 20.
         // Only the last result is checked, the count covers the rest.
         for (int i = 1; i < 19; i++) table_->TryAdd(b0[i], false);
         return table_->TryAdd(b0[19], false);
       },
       AddResult::kAdded, 20},
      {"the 21st is refused", 1min, [&] { return table_->TryAdd(b0[20], false); }, AddResult::kFull,
       20},
      {"another bucket has its own room", 1min, [&] { return table_->TryAdd(deep, false); },
       AddResult::kAdded, 20},
      {"all but member 1 prove useful at 30 min", 30min,
       [&] {
         for (int i = 0; i < 20; i++) {
           if (i != 1) table_->MarkUseful(b0[i]);
         }
         // MarkUseful returns nothing, so this value only satisfies the signature; the step really
         // checks that the bucket count is unchanged.
         return AddResult::kPresent;
       },
       AddResult::kPresent, 20},
      {"within the hour of grace: still refused", 60min,
       [&] { return table_->TryAdd(b0[20], false); }, AddResult::kFull, 20},
      {"member 1 idle for over an hour: replaced", 61min,
       [&] { return table_->TryAdd(b0[20], false); }, AddResult::kReplaced, 20},
      {"the others were useful 31 min ago: refused", 61min,
       [&] { return table_->TryAdd(b0[21], false); }, AddResult::kFull, 20},
  };
  auto start = clock_.t;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // Times are offsets from the start, not from the previous step.
    clock_.t = start + s.at;
    EXPECT_STREQ(Name(s.op()), Name(s.want));
    EXPECT_EQ(table_->BucketSize(0), s.bucket0);
  }
  EXPECT_FALSE(table_->Contains(b0[1]));
  EXPECT_TRUE(table_->Contains(b0[20]));
  // Twenty in bucket 0 and the one in bucket 5.
  EXPECT_EQ(table_->Size(), 21u);
  EXPECT_TRUE(table_->Remove(deep));
  // A second removal finds nothing and says so.
  EXPECT_FALSE(table_->Remove(deep));

  // Nearest: the target's own bucket first, then by XOR distance.
  auto near = table_->NearestPeers(KeyFor(b0[5]), 3);
  ASSERT_EQ(near.size(), 3u);
  // The target is this member's own key, so its distance is zero and it must come first.
  EXPECT_EQ(near[0], b0[5]);
  auto t = KeyFor(b0[5]);
  EXPECT_TRUE(Closer(KeyFor(near[1]), KeyFor(near[2]), t) || KeyFor(near[1]) == KeyFor(near[2]));
  // Asking for more than the table holds returns all of it, which is 20 now that the deep peer is
  // gone.
  EXPECT_EQ(table_->NearestPeers(t, 100).size(), 20u);
}

// Buckets due for refresh: 0 up to the deepest non-empty one plus one (at most 15), each
// when no lookup fell in it for 10 minutes; members silent for 20 minutes are stale.
TEST_F(RoutingTableTest, RefreshAndStaleness) {
  PeerId p3 = PeerAt(3), p20 = PeerAt(20);
  // Bucket 2 is refreshed at 300 s and the others at 0 s, so they fall due at 900 s and 600 s. The
  // answer at 660 s renews the member but refreshes no bucket, so the due list stays the same. At
  // 1861 s that answer is 1201 s old, one second past the stale limit of 1200 s. Bucket 20 would
  // widen the range to 21, but it is cut at 15.
  struct Step {
    const char* what;
    std::chrono::seconds at;
    std::function<void()> op;
    std::vector<int> due;
    size_t stale;
  } steps[] = {
      {"empty table: bucket 0 only, never refreshed", 0s, [] {}, {0}, 0},
      {"a member in bucket 3 widens to 0..4",
       0s,
       [&] { table_->TryAdd(p3, true); },
       {0, 1, 2, 3, 4},
       0},
      {"all refreshed",
       0s,
       [&] {
         // Covers exactly the buckets that were due in the step before.
         for (int c = 0; c <= 4; c++) table_->MarkCplRefreshed(c);
       },
       {},
       0},
      {"a lookup in bucket 2 at 5 min",
       300s,
       [&] { table_->MarkRefreshed(KeyFor(PeerAt(2))); },
       {},
       0},
      {"just under 10 min", 599s, [] {}, {}, 0},
      {"10 min: all but bucket 2", 600s, [] {}, {0, 1, 3, 4}, 0},
      {"the member answers at 11 min", 660s, [&] { table_->TryAdd(p3, true); }, {0, 1, 3, 4}, 0},
      {"15 min: bucket 2 too", 900s, [] {}, {0, 1, 2, 3, 4}, 0},
      {"31 min: silent for 20 min, stale", 1861s, [] {}, {0, 1, 2, 3, 4}, 1},
      {"a deep member: buckets 0..15 at most",
       1861s,
       [&] { table_->TryAdd(p20, true); },
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
       1},
  };
  auto start = clock_.t;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    clock_.t = start + s.at;
    // The action runs first, so due and stale describe the table after it.
    s.op();
    EXPECT_EQ(table_->CplsDueForRefresh(), s.due);
    EXPECT_EQ(table_->StalePeers().size(), s.stale);
  }
  // The one stale member is p3; p20 has only just answered.
  EXPECT_EQ(table_->StalePeers(), std::vector<PeerId>{p3});
}

}  // namespace
}  // namespace corvex::libp2p::kaddht
