// The chain store's key layout as an independent LevelDB reader finds it: after blocks,
// transactions, a receipt and a vote are stored, store_layout.py (plyvel, the Debian
// binding of LevelDB) opens the closed store and sorts every key into the layout's kinds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chain/blockchain/chain_test_util.h"
#include "chain/crypto/keys/keccak.h"
#include "chain/ledger/types/tx_wire.h"

namespace corvex::blockchain {
namespace {

namespace lt = ledger::types;
constexpr const char* kPython = "/usr/bin/python3";  // Debian's, which has plyvel

bool HavePlyvel() {
  return corvex::testkit::Run({kPython, "-c", "import plyvel"}, "", true).exit_code == 0;
}

TEST(StoreLayout, PlyvelFindsTheKeyLayout) {
  if (!HavePlyvel()) GTEST_SKIP() << "python3-plyvel is not installed";
  testutil::Store s;
  common::Hash parent = s.chain->Root()->Hash();
  int txs = 0;
  for (uint64_t h : {1, 127, 128, 300}) {
    lt::SendTx a, b;
    a.Fee = lt::NewCoins(0, static_cast<int64_t>(h));
    b.Fee = lt::NewCoins(1, static_cast<int64_t>(h));
    auto block = testutil::MakeBlock(h, parent, 0, {*lt::TxToBytes(a), *lt::TxToBytes(b)});
    txs += 2;
    auto r = s.chain->AddBlock(block);
    ASSERT_TRUE(r.Err.ok()) << "height " << h << ": " << r.Err.message();
    parent = block->Hash();
  }
  auto last = *s.chain->FindBlock(parent);
  lt::SendTx receiptTx;
  s.chain->AddTxReceipt(last->Block.get(), receiptTx, {}, {}, {}, {}, 21000, Error());
  core::Vote v;
  v.Block = parent;
  s.chain->AddVoteToIndex(v);
  std::string path = s.dir.str() + "/main";
  s.Close();

  auto res = corvex::testkit::Run(
      {kPython, corvex::testkit::SourcePath("chain/blockchain/store_layout.py").string(), path}, "",
      true);
  ASSERT_EQ(res.exit_code, 0) << res.output;
  auto got = nlohmann::json::parse(res.output, nullptr, false);
  ASSERT_TRUE(got.is_object()) << res.output;
  EXPECT_EQ(got["bad"].dump(), "[]");
  EXPECT_EQ(got["other"].dump(), "[]") << "keys outside the layout";
  EXPECT_EQ(got["block"], 5) << "the root and four blocks";
  EXPECT_EQ(got["bh"].dump(), "[0,1,127,128,300]");
  EXPECT_EQ(got["tx"], txs);
  EXPECT_EQ(got["txr_v2"], 1);
  EXPECT_EQ(got["txr"], 1);
  EXPECT_EQ(got["txb"], 1);
  EXPECT_EQ(got["vt"], 1);
}

}  // namespace
}  // namespace corvex::blockchain
