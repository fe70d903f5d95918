// The chain store adding blocks of 1,000 transactions with their indexes (the block
// record, its height entry, and a transaction-index entry per transaction, each read
// first as AddBlock does), against raw LevelDB batch writes of the same keys and values:
// one WriteBatch per block into a store opened with the same options. Target: the chain
// store adds blocks at 0.7 of the raw rate or better.
//
// BM_AddBlockVersus alternates the two sides block by block, so the machine's load weighs
// on both alike; its counters are each side's blocks per second and their ratio (chain
// store / raw), printed again at the end. Making the blocks is not timed.
#include <benchmark/benchmark.h>
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "chain/blockchain/chain.h"
#include "chain/crypto/keys/keccak.h"
#include "chain/ledger/types/tx_wire.h"
#include "chain/store/backend/ldb.h"
#include "platform/testkit/testkit.h"

namespace {

using namespace corvex;
namespace lt = ledger::types;

constexpr int kTxs = 1000;
constexpr const char* kChainID = "benchnet";
double g_ratio = 0;

std::shared_ptr<core::Block> MakeBlock(uint64_t height, const common::Hash& parent) {
  std::vector<common::Bytes> txs;
  txs.reserve(kTxs);
  for (int i = 0; i < kTxs; ++i) {
    lt::SendTx tx;
    tx.Fee = lt::NewCoins(static_cast<int64_t>(height), i);
    lt::TxInput in;
    in.Address[0] = static_cast<uint8_t>(i);
    in.Coins = lt::NewCoins(1000000, 0);
    in.Sequence = height;
    in.Signature = crypto::Signature(std::vector<uint8_t>(65, static_cast<uint8_t>(i)));
    tx.Inputs.push_back(in);
    lt::TxOutput out;
    out.Address[1] = static_cast<uint8_t>(i);
    out.Coins = in.Coins;
    tx.Outputs.push_back(out);
    txs.push_back(*lt::TxToBytes(tx));
  }
  auto b = std::make_shared<core::Block>();
  b->BlockHeader->ChainID = kChainID;
  b->BlockHeader->Height = height;
  b->BlockHeader->Parent = parent;
  b->AddTxs(txs);
  return b;
}

// The keys and values AddBlock writes for b, as one batch.
leveldb::WriteBatch RawBatch(const core::Block& b, const std::shared_ptr<core::Block>& shared) {
  auto slice = [](const std::vector<uint8_t>& v) {
    return leveldb::Slice(reinterpret_cast<const char*>(v.data()), v.size());
  };
  leveldb::WriteBatch batch;
  core::ExtendedBlock rec;
  rec.Block = shared;
  common::Hash h = b.Hash();
  batch.Put(slice(blockchain::BlockKey(h)), slice(*rlp::EncodeToBytes(rec)));
  blockchain::BlockByHeightIndexEntry bh{{h}};
  batch.Put(slice(blockchain::BlockByHeightIndexKey(b.BlockHeader->Height)),
            slice(*rlp::EncodeToBytes(bh)));
  for (size_t i = 0; i < b.Txs.size(); ++i) {
    blockchain::TxIndexEntry e{h, b.BlockHeader->Height, i};
    batch.Put(slice(blockchain::TxIndexKey(crypto::Keccak256(b.Txs[i]))),
              slice(*rlp::EncodeToBytes(e)));
  }
  return batch;
}

struct Stores {
  corvex::testkit::TempDir dir;
  std::unique_ptr<backend::LDBDatabase> db;
  std::unique_ptr<kvstore::KVStore> kv;
  std::unique_ptr<blockchain::Chain> chain;
  std::unique_ptr<leveldb::Cache> cache{leveldb::NewLRUCache(16 << 20)};
  std::unique_ptr<const leveldb::FilterPolicy> filter{leveldb::NewBloomFilterPolicy(10)};
  std::unique_ptr<leveldb::DB> raw;

  Stores() {
    db = std::move(*backend::LDBDatabase::New(dir.str() + "/main", dir.str() + "/ref", 16, 16));
    kv = std::make_unique<kvstore::KVStore>(db.get());
    auto root = std::make_shared<core::Block>();
    root->BlockHeader->ChainID = kChainID;
    chain = blockchain::Chain::NewChain(kChainID, kv.get(), root);
    leveldb::Options o;
    o.create_if_missing = true;
    o.block_cache = cache.get();
    o.filter_policy = filter.get();
    o.max_open_files = 16;
    leveldb::DB* p = nullptr;
    leveldb::DB::Open(o, dir.str() + "/raw", &p);
    raw.reset(p);
  }
};

void BM_AddBlockVersus(benchmark::State& st) {
  Stores s;
  using Clock = std::chrono::steady_clock;
  double ours_s = 0, raw_s = 0;
  common::Hash parent = s.chain->Root()->Hash();
  uint64_t height = 1;
  for (auto _ : st) {
    st.PauseTiming();
    auto ours = MakeBlock(height, parent);
    auto twin = MakeBlock(height + 1000000, parent);  // the same shape, other keys
    leveldb::WriteBatch batch = RawBatch(*twin, twin);
    st.ResumeTiming();
    auto t0 = Clock::now();
    auto r = s.chain->AddBlock(ours);
    auto t1 = Clock::now();
    leveldb::Status ws = s.raw->Write(leveldb::WriteOptions(), &batch);
    auto t2 = Clock::now();
    if (!r.Err.ok() || !ws.ok()) st.SkipWithError("a write failed");
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    raw_s += std::chrono::duration<double>(t2 - t1).count();
    parent = ours->Hash();
    ++height;
  }
  double n = static_cast<double>(st.iterations());
  st.counters["chain_blocks_per_s"] = n / ours_s;
  st.counters["raw_blocks_per_s"] = n / raw_s;
  g_ratio = raw_s / ours_s;
  st.counters["ratio"] = g_ratio;
}

BENCHMARK(BM_AddBlockVersus)->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (g_ratio > 0) {
    std::printf(
        "blocks of 1,000 transactions: chain store rate / raw LevelDB batch rate = %.3f "
        "(target 0.7 at least: %s)\n",
        g_ratio, g_ratio >= 0.7 ? "met" : "not met");
  }
  benchmark::Shutdown();
  return 0;
}
