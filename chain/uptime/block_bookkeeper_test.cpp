#include "chain/uptime/block_bookkeeper.h"

#include <gtest/gtest.h>

#include "chain/crypto/keys/keccak.h"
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

// A checkpoint block at `height` holding one transaction of `size` bytes.
std::shared_ptr<core::Block> CheckpointWith(uint64_t height, size_t size) {
  return testutil::Signed(blockchain::testutil::MakeBlock(
      height, common::Hash{}, 0, {common::Bytes(std::vector<uint8_t>(size, 0xAB))}));
}

bool Stored(blockchain::testutil::Store& store, const core::Block& b) {
  return static_cast<bool>(store.chain->FindBlock(b.Hash()));
}

// The attack that grew the store by 51 MB in two seconds: checkpoint blocks with large
// transactions. The store keeps the newest within the budget; the heights stay seen.
TEST(BlockBookkeeper, StoredCheckpointsStayWithinTheByteBudget) {
  blockchain::testutil::Store store;
  constexpr uint64_t kBudget = 3u << 20;
  BlockBookkeeper bk(store.chain.get(), kDefaultMaxNumBlocks, {}, kBudget);
  std::vector<std::shared_ptr<core::Block>> blocks;
  for (uint64_t i = 0; i < 100; ++i) {
    blocks.push_back(CheckpointWith(100 * (i + 1) + 1, 500 << 10));
    ASSERT_TRUE(bk.Record(blocks.back()));
    ASSERT_LE(bk.StoredBytes(), kBudget) << "after block " << i;
  }
  const uint64_t each = StoredCost(*blocks[0]);
  const size_t fit = kBudget / each;
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Stored(store, *blocks[i]), i + fit >= blocks.size()) << "only the newest " << fit;
    EXPECT_TRUE(bk.HasSeen(*blocks[i]));
  }
  EXPECT_EQ(bk.StoredBytes(), fit * each);
  EXPECT_EQ(bk.GetCheckpointHeight(blocks.back()->Hash()), 10001u);
  EXPECT_EQ(bk.GetCheckpointHeight(blocks.front()->Hash()), kUnknownCheckpointHeight);

  auto huge = CheckpointWith(20001, kBudget);
  EXPECT_TRUE(bk.Record(huge)) << "recorded";
  EXPECT_FALSE(Stored(store, *huge)) << "but too large to store";
  EXPECT_TRUE(Stored(store, *blocks.back())) << "and it pushes nothing out";
}

// The store holds only what the window holds: a stored block leaves with its record,
// whether the record expires or is evicted.
TEST(BlockBookkeeper, AStoredBlockLeavesTheStoreWithItsRecord) {
  blockchain::testutil::Store store;
  FakeClock clock;
  BlockBookkeeper bk(store.chain.get(), 3, clock.fn());
  auto c101 = CheckpointWith(101, 100), c201 = CheckpointWith(201, 100);
  ASSERT_TRUE(bk.Record(c101));
  clock.now += std::chrono::seconds(10);
  ASSERT_TRUE(bk.Record(c201));
  ASSERT_TRUE(Stored(store, *c101));
  const common::Hash tx = crypto::Keccak256(c101->Txs[0]);
  ASSERT_TRUE(store.chain->FindTxByHash(tx).Found);

  clock.now += kBlockRecordLifetime - std::chrono::seconds(9);  // 101 is 48 h and 1 s old
  EXPECT_FALSE(bk.HasSeen(*c101));
  EXPECT_FALSE(Stored(store, *c101)) << "expired with its record";
  EXPECT_FALSE(store.chain->FindTxByHash(tx).Found) << "its transaction index entry too";
  EXPECT_TRUE(Stored(store, *c201));

  ASSERT_TRUE(bk.Record(BlockAt(202)));
  ASSERT_TRUE(bk.Record(BlockAt(203)));  // 201, 202, 203: full
  ASSERT_TRUE(bk.Record(BlockAt(204)));  // evicts 201
  EXPECT_FALSE(Stored(store, *c201)) << "evicted with its record";
  EXPECT_EQ(bk.StoredBytes(), 0u);
}

}  // namespace
}  // namespace corvex::uptime
