// Crash safety: a writer process adding blocks is killed with SIGKILL at many moments.
// After each kill the store must open, and every block the writer reported stored must be
// there whole: its record and transactions, its height entry, its transaction index
// entries and its link from its parent. The writer is this test binary run again with
// only ChainCrashChild selected, CORVEX_CHAIN_CRASH_DIR naming the store and
// CORVEX_CHAIN_CRASH_FROM the height to resume at, so each round writes new blocks (the
// first of them perhaps cut short by the last kill).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "chain/blockchain/chain_test_util.h"
#include "chain/crypto/keys/keccak.h"
#include "chain/ledger/types/tx_wire.h"
#include "platform/testkit/child_process.h"

namespace corvex::blockchain {
namespace {

namespace lt = ledger::types;
constexpr const char* kDirVar = "CORVEX_CHAIN_CRASH_DIR";
constexpr const char* kFromVar = "CORVEX_CHAIN_CRASH_FROM";

std::vector<common::Bytes> TxsAt(uint64_t h) {
  std::vector<common::Bytes> out;
  for (int i = 0; i < 3; ++i) {
    lt::SendTx tx;
    tx.Fee = lt::NewCoins(i, static_cast<int64_t>(h));
    out.push_back(*lt::TxToBytes(tx));
  }
  return out;
}

// The writer's chain: block h has parent h - 1 (the root for h = 1).
std::vector<std::shared_ptr<core::Block>> ChainOf(uint64_t n) {
  std::vector<std::shared_ptr<core::Block>> out;
  common::Hash parent = testutil::RootBlock()->Hash();
  for (uint64_t h = 1; h <= n; ++h) {
    out.push_back(testutil::MakeBlock(h, parent, 0, TxsAt(h)));
    parent = out.back()->Hash();
  }
  return out;
}

struct Opened {
  std::unique_ptr<backend::LDBDatabase> db;
  std::unique_ptr<kvstore::KVStore> kv;
  std::unique_ptr<Chain> chain;
};

Expected<Opened> OpenAt(const std::string& dir) {
  auto d = backend::LDBDatabase::New(dir + "/main", dir + "/ref", 16, 16);
  if (!d) return Fail(d.error());
  Opened o;
  o.db = std::move(*d);
  o.kv = std::make_unique<kvstore::KVStore>(o.db.get());
  o.chain = Chain::NewChain(testutil::kChainID, o.kv.get(), testutil::RootBlock());
  return o;
}

TEST(ChainCrashChild, AddBlocksUntilKilled) {
  const char* dir = std::getenv(kDirVar);
  if (dir == nullptr) GTEST_SKIP() << "run by ChainCrash only";
  auto o = OpenAt(dir);
  ASSERT_TRUE(o) << o.error().message();
  // Resumes at the first height not reported stored by the writer before.
  const char* from = std::getenv(kFromVar);
  uint64_t start = from ? std::stoull(from) : 1;
  auto before = ChainOf(start - 1);
  common::Hash parent = before.empty() ? testutil::RootBlock()->Hash() : before.back()->Hash();
  for (uint64_t h = start; h < 1000000; ++h) {
    auto block = testutil::MakeBlock(h, parent, 0, TxsAt(h));
    AddResult r = o->chain->AddBlock(block);
    // A block cut short by the last kill is there in part: its indexes are made again.
    if (!r.Err.ok() && r.Block) o->chain->FixBlockIndex(*r.Block);
    std::string line = "stored " + std::to_string(h) + "\n";
    if (write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(2);
    parent = block->Hash();
  }
}

// Reads the writer's reports until `more` new ones came; false when none came within
// 60 seconds or the writer ended.
bool AwaitReports(testkit::ChildProcess& writer, int more, uint64_t* last) {
  while (more > 0) {
    auto line = writer.ReadLine(std::chrono::seconds(60));
    if (!line) return false;
    if (line->rfind("stored ", 0) == 0) {
      *last = std::stoull(line->substr(7));
      --more;
    }
  }
  return true;
}

TEST(ChainCrash, KilledWriterLeavesEveryReportedBlockWhole) {
  corvex::testkit::TempDir dir;
  std::string var = std::string(kDirVar) + "=" + dir.str();

  uint64_t reported = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testkit::ChildProcess writer(
        {.argv = {"/proc/self/exe", "--gtest_filter=ChainCrashChild.*"},
         .env = {var, std::string(kFromVar) + "=" + std::to_string(reported + 1)}});
    ASSERT_TRUE(writer.started());
    // Kill after a different number of reports each round, while the next block is being
    // written.
    uint64_t last = reported;
    bool ok = AwaitReports(writer, 1 + (round * 7) % 19, &last);
    reported = last;
    writer.Signal(SIGKILL);
    writer.Wait();
    ASSERT_TRUE(ok) << "no report from the writer within 60 s";

    auto o = OpenAt(dir.str());
    ASSERT_TRUE(o) << "the store does not open after the kill: " << o.error().message();
    auto blocks = ChainOf(reported);
    for (uint64_t h = 1; h <= reported; ++h) {
      SCOPED_TRACE("height " + std::to_string(h));
      const auto& want = blocks[h - 1];
      auto got = o->chain->FindBlock(want->Hash());
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_TRUE((*got)->Block);
      EXPECT_EQ((*got)->Block->Txs, want->Txs);
      bool indexed = false;
      for (const auto& b : o->chain->FindBlocksByHeight(h)) indexed |= b->Hash() == want->Hash();
      EXPECT_TRUE(indexed) << "missing from the height index";
      for (const auto& tx : want->Txs) {
        auto f = o->chain->FindTxByHash(crypto::Keccak256(tx));
        ASSERT_TRUE(f.Found) << "transaction not indexed";
        EXPECT_EQ(f.Block->Hash(), want->Hash());
      }
      common::Hash parent = h == 1 ? testutil::RootBlock()->Hash() : blocks[h - 2]->Hash();
      auto p = o->chain->FindBlock(parent);
      ASSERT_TRUE(p);
      int links = 0;
      for (const auto& c : (*p)->Children) links += c == want->Hash();
      EXPECT_EQ(links, 1) << "linked from its parent " << links << " times";
    }
    // The block being written at the kill is there whole or not at all: a block and its
    // indexes reach the store in one batch.
    auto next = ChainOf(reported + 1).back();
    if (auto partial = o->chain->FindBlock(next->Hash())) {
      bool indexed = false;
      for (const auto& b : o->chain->FindBlocksByHeight(reported + 1))
        indexed |= b->Hash() == next->Hash();
      EXPECT_TRUE(indexed) << "an unreported block without its height entry";
      for (const auto& tx : next->Txs)
        EXPECT_TRUE(o->chain->FindTxByHash(crypto::Keccak256(tx)).Found)
            << "an unreported block without its transaction index";
    }
    o->chain.reset();
    o->db->Close();
  }
  EXPECT_GT(reported, 12u);
}

}  // namespace
}  // namespace corvex::blockchain
