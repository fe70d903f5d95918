// A chain store over a real LevelDB in a temporary folder, and blocks to add to it, for
// the chain store's tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "chain/blockchain/chain.h"
#include "chain/store/backend/ldb.h"
#include "platform/testkit/testkit.h"

namespace corvex::blockchain::testutil {

inline constexpr const char* kChainID = "testnet";

// A block of the chain at height with parent, made distinct by salt, holding txs.
inline std::shared_ptr<core::Block> MakeBlock(uint64_t height, const common::Hash& parent,
                                              uint64_t salt = 0,
                                              std::vector<common::Bytes> txs = {}) {
  auto b = std::make_shared<core::Block>();
  b->BlockHeader->ChainID = kChainID;
  b->BlockHeader->Height = height;
  b->BlockHeader->Parent = parent;
  b->BlockHeader->Epoch = salt;
  b->BlockHeader->Timestamp = mpz_class(static_cast<unsigned long>(1700000000 + height));
  if (!txs.empty()) b->AddTxs(txs);
  return b;
}

// The root block the node builds: the chain ID alone.
inline std::shared_ptr<core::Block> RootBlock() {
  auto b = std::make_shared<core::Block>();
  b->BlockHeader->ChainID = kChainID;
  return b;
}

struct Store {
  corvex::testkit::TempDir dir;
  std::unique_ptr<backend::LDBDatabase> db;
  std::unique_ptr<kvstore::KVStore> kv;
  std::unique_ptr<Chain> chain;

  Store() { Open(); }
  void Open() {
    auto d = backend::LDBDatabase::New(dir.str() + "/main", dir.str() + "/ref", 16, 16);
    EXPECT_TRUE(d) << (d ? "" : d.error().message());
    db = std::move(*d);
    kv = std::make_unique<kvstore::KVStore>(db.get());
    chain = Chain::NewChain(kChainID, kv.get(), RootBlock());
  }
  void Close() {
    chain.reset();
    kv.reset();
    if (db) db->Close();
    db.reset();
  }
  ~Store() { Close(); }
};

}  // namespace corvex::blockchain::testutil
