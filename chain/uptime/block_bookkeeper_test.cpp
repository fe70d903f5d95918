#include "chain/uptime/block_bookkeeper.h"

#include <gtest/gtest.h>

#include "chain/uptime/uptime_test_util.h"

namespace corvex::uptime {
namespace {

using testutil::BlockAt;

struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  BlockBookkeeper::Clock fn() {
    return [this] { return now; };
  }
};

TEST(BlockBookkeeper, KeysByHeightAndStoresOnlyCheckpoints) {
  blockchain::testutil::Store store;
  BlockBookkeeper bk(store.chain.get());
  auto b1250 = BlockAt(1250);
  auto other1250 = BlockAt(1250, /*salt=*/7);
  auto b1201 = BlockAt(1201);
  auto b1301 = BlockAt(1301);

  EXPECT_FALSE(bk.HasSeen(*b1250));
  EXPECT_TRUE(bk.Record(b1250));
  EXPECT_TRUE(bk.HasSeen(*other1250)) << "a different block at a known height counts as seen";
  EXPECT_FALSE(bk.Record(other1250));

  EXPECT_TRUE(bk.Record(b1201));
  EXPECT_EQ(bk.GetCheckpointHeight(b1201->Hash()), 1201u);
  EXPECT_EQ(bk.GetCheckpointHeight(b1250->Hash()), kUnknownCheckpointHeight)
      << "only heights with remainder 1 reach the chain store";

  // A checkpoint of another chain is recorded, but the store refuses it.
  b1301->BlockHeader->ChainID = "otherchain";
  EXPECT_TRUE(bk.Record(b1301));
  EXPECT_TRUE(bk.HasSeen(*b1301));
  EXPECT_EQ(bk.GetCheckpointHeight(b1301->Hash()), kUnknownCheckpointHeight);
}

TEST(BlockBookkeeper, ForgetsAfterFortyEightHoursAndEvictsTheOldestWhenFull) {
  FakeClock clock;
  BlockBookkeeper bk(nullptr, 3, clock.fn());
  ASSERT_TRUE(bk.Record(BlockAt(10)));
  clock.now += std::chrono::seconds(10);
  ASSERT_TRUE(bk.Record(BlockAt(11)));

  clock.now += kBlockRecordLifetime - std::chrono::seconds(10);  // 10 is exactly 48 h old
  EXPECT_TRUE(bk.HasSeen(*BlockAt(10)));
  clock.now += std::chrono::seconds(1);
  EXPECT_FALSE(bk.HasSeen(*BlockAt(10))) << "one second past 48 hours";
  EXPECT_TRUE(bk.HasSeen(*BlockAt(11)));
  EXPECT_TRUE(bk.Record(BlockAt(10))) << "an expired height records afresh";

  ASSERT_TRUE(bk.Record(BlockAt(12)));  // 11, 10, 12: full
  ASSERT_TRUE(bk.Record(BlockAt(13)));  // evicts 11, although it is fresh
  EXPECT_FALSE(bk.HasSeen(*BlockAt(11)));
  for (uint64_t h : {10, 12, 13}) EXPECT_TRUE(bk.HasSeen(*BlockAt(h))) << h;
}

}  // namespace
}  // namespace corvex::uptime
