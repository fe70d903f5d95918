// Test helpers of chain/vm's staking operations: a StateDB whose balances live in memory
// and whose staking pools live in the chain state's real store view, over LevelDB in a
// temporary folder, and BLS summaries made with the chain's own keys.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "chain/core/keys_test_util.h"
#include "chain/crypto/keys/keys.h"
#include "chain/ledger/state/state_test_util.h"
#include "chain/vm/staking.h"
#include "chain/vm/state_test_util.h"

namespace corvex::vm::testutil {

// Snapshots write the tree to disk and remember its root; reverting reopens the tree at
// that root, so a failed frame undoes the pools as it undoes the balances.
class LedgerStateDB : public MemoryStateDB, public StakingState {
 public:
  explicit LedgerStateDB(uint64_t blockHeight) : view_(disk_.View(blockHeight)) {
    height = blockHeight;
  }

  ledger::state::StoreView& StakingStoreView() override { return *view_; }

  common::Hash Snapshot() override {
    roots_.push_back(ledger::state::testutil::Disk::Persist(*view_));
    return MemoryStateDB::Snapshot();
  }
  void RevertToSnapshot(const common::Hash& id) override {
    size_t i = 0;
    for (int b = 24; b < 32; ++b) i = (i << 8) | id[b];
    Reopen(roots_.at(i));
    roots_.resize(i);
    MemoryStateDB::RevertToSnapshot(id);
  }

  // Writes the tree to disk and reads it back through a new tree: what a later block
  // would see.
  void Reload() { Reopen(ledger::state::testutil::Disk::Persist(*view_)); }

 private:
  void Reopen(const common::Hash& root) {
    auto ts = treestore::TreeStore::New(root, disk_.ldb.get());
    ASSERT_TRUE(ts) << ts.error().message();
    view_->Store() = std::move(*ts);
  }

  ledger::state::testutil::Disk disk_;
  std::unique_ptr<ledger::state::StoreView> view_;
  std::vector<common::Hash> roots_;
};

// A node: its secp256k1 key (whose address is the holder) and its BLS key.
struct TestNode {
  crypto::PrivateKey key;
  crypto::bls::SecretKey bls;
  common::Address Holder() const { return key.PublicKey().Address(); }
};

inline TestNode MakeNode(uint8_t n) {
  std::vector<uint8_t> secret(32, 0);
  secret[31] = n;
  secret[0] = 0x11;
  auto key = crypto::PrivateKeyFromBytes(secret);
  EXPECT_TRUE(key);
  return {key ? *key : crypto::PrivateKey(),
          core::testkeys::BlsKey([n](size_t i) { return n * 31 + i; })};
}

// The node's 229-byte summary: holder, BLS key, proof of possession, holder signature.
inline std::vector<uint8_t> Summary(const TestNode& node) {
  std::vector<uint8_t> s;
  const auto holder = node.Holder();
  s.insert(s.end(), holder.begin(), holder.end());
  const auto pub = node.bls.PublicKey().ToBytes();
  const auto pop = node.bls.PopProve().ToBytes();
  s.insert(s.end(), pub.begin(), pub.end());
  s.insert(s.end(), pop.begin(), pop.end());
  auto sig = node.key.Sign(pop);
  EXPECT_TRUE(sig);
  if (sig) s.insert(s.end(), sig->ToBytes().begin(), sig->ToBytes().end());
  EXPECT_EQ(s.size(), kBLSSummarySize);
  return s;
}

}  // namespace corvex::vm::testutil
