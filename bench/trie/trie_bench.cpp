// The transaction root of 1,000 and 10,000 items (keys RLP(i), 200-byte values): a fresh
// in-memory trie, one Update per item and Hash, as a block's root is computed. Next to
// it, measured in the same run, the floor: the Keccak-256 calls alone over exactly the
// node encodings that the same root hashes (gathered once, before timing, from the
// hasher itself).
//
// BM_Versus runs the two sides alternately, one root then one floor pass per iteration,
// so that whatever else the machine is doing weighs on both alike; its counter "ratio" is
// root time / floor time over all iterations. BM_TxRoot and BM_KeccakFloor give each side
// on its own. The last lines print the alternated ratio; the target is at most 2.
//
// BM_CommitVsRawBatch: a trie of 10,000 items (32-byte hashed keys, 100-byte values) on a
// node database over LevelDB; each iteration updates every value (not timed), then times
// the commit (the trie's Commit into the node database, and the node database's Commit
// to disk with its reference counts) and, alternately, one raw LevelDB batch write of the
// same node bytes under the same keys into a second store opened with the same settings.
// Its counter "rate_ratio" is the commit's rate over the raw rate (raw time / commit
// time); the target is at least 0.5. "hash_ms" is the part of the commit spent in the
// trie's Commit (hashing into the node database's cache).

#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/common/target.h"
#include "bench/common/times_reporter.h"
#include "chain/crypto/keys/keccak.h"
#include "chain/crypto/sha3/sha3.h"
#include "chain/rlp/rlp.h"
#include "chain/store/backend/ldb.h"
#include "chain/store/trie/database.h"
#include "chain/store/trie/node_database.h"
#include "chain/store/trie/trie.h"
#include "platform/testkit/testkit.h"

namespace {

using Bytes = std::vector<uint8_t>;
using corvex::trie::Trie;

constexpr size_t kValueSize = 200;
const int64_t kCounts[] = {1000, 10000};

struct Items {
  std::vector<Bytes> keys, values;
};

const Items& ItemsOf(size_t n) {
  static std::map<size_t, Items> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  Items items;
  std::mt19937 rng(static_cast<uint32_t>(n));
  for (uint64_t i = 0; i < n; ++i) {
    items.keys.push_back(*corvex::rlp::EncodeToBytes(i));
    Bytes v(kValueSize);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    items.values.push_back(std::move(v));
  }
  return cache.emplace(n, std::move(items)).first->second;
}

// Keeps every encoding the hasher stores, which is every encoding it hashes.
class Recorder final : public corvex::trie::NodeDatabase {
 public:
  corvex::trie::NodePtr node(const corvex::common::Hash&, uint16_t) override { return nullptr; }
  void insertNode(const corvex::common::Hash&, std::span<const uint8_t> blob) override {
    blobs.emplace_back(blob.begin(), blob.end());
  }
  std::vector<Bytes> blobs;
};

// The node encodings that the root of `items` hashes, from the hasher itself.
std::vector<Bytes> FloorBlobs(const Items& items, benchmark::State& st) {
  Trie t;
  for (size_t i = 0; i < items.keys.size(); ++i) t.Update(items.keys[i], items.values[i]);
  Recorder rec;
  auto r = t.hashRoot(&rec, nullptr);
  if (!r || r->hashed != t.Hash()) st.SkipWithError("recorded root differs");
  return std::move(rec.blobs);
}

void HashAll(corvex::crypto::KeccakState& sha, const std::vector<Bytes>& blobs) {
  uint8_t out[32];
  for (const Bytes& b : blobs) {
    sha.Reset();
    sha.Write(b);
    sha.Read(std::span<uint8_t>(out, 32));
    benchmark::DoNotOptimize(out);
  }
}

corvex::common::Hash RootOf(const Items& items) {
  Trie t;
  for (size_t i = 0; i < items.keys.size(); ++i) t.Update(items.keys[i], items.values[i]);
  return t.Hash();
}

void BM_Versus(benchmark::State& st) {
  const Items& items = ItemsOf(static_cast<size_t>(st.range(0)));
  const std::vector<Bytes> blobs = FloorBlobs(items, st);
  corvex::crypto::KeccakState sha = corvex::crypto::NewKeccak256();
  double root_s = 0, floor_s = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : st) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(RootOf(items));
    auto t1 = Clock::now();
    HashAll(sha, blobs);
    auto t2 = Clock::now();
    root_s += std::chrono::duration<double>(t1 - t0).count();
    floor_s += std::chrono::duration<double>(t2 - t1).count();
  }
  st.counters["root_us"] = root_s / static_cast<double>(st.iterations()) * 1e6;
  st.counters["floor_us"] = floor_s / static_cast<double>(st.iterations()) * 1e6;
  st.counters["ratio"] = root_s / floor_s;
}

void BM_TxRoot(benchmark::State& st) {
  const Items& items = ItemsOf(static_cast<size_t>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(RootOf(items));
}

void BM_KeccakFloor(benchmark::State& st) {
  const Items& items = ItemsOf(static_cast<size_t>(st.range(0)));
  const std::vector<Bytes> blobs = FloorBlobs(items, st);
  size_t bytes = 0;
  for (const Bytes& b : blobs) bytes += b.size();
  corvex::crypto::KeccakState sha = corvex::crypto::NewKeccak256();
  for (auto _ : st) HashAll(sha, blobs);
  st.counters["nodes"] = static_cast<double>(blobs.size());
  st.counters["bytes"] = static_cast<double>(bytes);
}

constexpr int kCommitItems = 10000;

void UpdateAll(Trie& t, const std::vector<Bytes>& keys, std::mt19937& rng) {
  for (const Bytes& k : keys) {
    Bytes v(100);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    t.Update(k, std::move(v));
  }
}

void BM_CommitVsRawBatch(benchmark::State& st) {
  using Clock = std::chrono::steady_clock;
  corvex::testkit::TempDir dir;
  auto disk = corvex::backend::LDBDatabase::New(dir.str() + "/main", dir.str() + "/ref", 16, 16);
  auto raw = corvex::backend::LDBDatabase::New(dir.str() + "/raw", dir.str() + "/rawref", 16, 16);
  if (!disk || !raw) {
    st.SkipWithError("cannot open the stores");
    return;
  }
  auto db = std::make_shared<corvex::trie::Database>(disk->get());
  auto t = Trie::New(corvex::trie::emptyRoot, db);
  std::vector<Bytes> keys;
  for (int i = 0; i < kCommitItems; ++i) {
    corvex::common::Hash h = corvex::crypto::Keccak256(*corvex::rlp::EncodeToBytes(uint64_t(i)));
    keys.emplace_back(h.begin(), h.end());
  }
  std::mt19937 rng(1);
  UpdateAll(*t, keys, rng);
  auto first = t->Commit(nullptr);
  if (!first || !db->Commit(*first, false)) {
    st.SkipWithError("first commit failed");
    return;
  }

  double commit_s = 0, raw_s = 0, nodes = 0, bytes = 0, hash_s = 0;
  for (auto _ : st) {
    st.PauseTiming();
    UpdateAll(*t, keys, rng);
    st.ResumeTiming();
    auto t0 = Clock::now();
    auto root = t->Commit(nullptr);
    // The node bytes this commit writes, gathered (untimed) for the raw side.
    auto g0 = Clock::now();
    leveldb::WriteBatch batch;
    for (const auto& h : db->Nodes()) {
      auto enc = db->Node(h);
      batch.Put(leveldb::Slice(reinterpret_cast<const char*>(h.data()), h.size()),
                leveldb::Slice(reinterpret_cast<const char*>(enc->data()), enc->size()));
      nodes += 1;
      bytes += static_cast<double>(enc->size());
    }
    auto g1 = Clock::now();
    if (!root || !db->Commit(*root, false)) {
      st.SkipWithError("commit failed");
      return;
    }
    auto t1 = Clock::now();
    hash_s += std::chrono::duration<double>(g0 - t0).count();
    leveldb::Status ws = (*raw)->LDB()->Write(leveldb::WriteOptions(), &batch);
    auto t2 = Clock::now();
    if (!ws.ok()) {
      st.SkipWithError("raw write failed");
      return;
    }
    commit_s += std::chrono::duration<double>((t1 - t0) - (g1 - g0)).count();
    raw_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(st.iterations());
  st.counters["commit_ms"] = commit_s / n * 1e3;
  st.counters["raw_ms"] = raw_s / n * 1e3;
  st.counters["hash_ms"] = hash_s / n * 1e3;
  st.counters["nodes"] = nodes / n;
  st.counters["node_bytes"] = bytes / n;
  st.counters["rate_ratio"] = raw_s / commit_s;
}

void Counts(benchmark::internal::Benchmark* b) {
  for (int64_t n : kCounts) b->Arg(n);
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Versus)->Apply(Counts)->MinTime(2.0);
BENCHMARK(BM_TxRoot)->Apply(Counts);
BENCHMARK(BM_KeccakFloor)->Apply(Counts);
BENCHMARK(BM_CommitVsRawBatch)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  return corvex::bench::RunAndReport(argc, argv, [](const corvex::bench::TimesReporter& t) {
    for (int64_t n : kCounts) {
      auto name = "BM_Versus/" + std::to_string(n) + "/min_time:2.000";
      auto ratio = t.Counter(name, "ratio");
      auto root = t.Counter(name, "root_us");
      auto floor = t.Counter(name, "floor_us");
      if (!ratio || !root || !floor) continue;
      std::printf(
          "tx root of %5lld items, alternated with its floor: %.0f us, Keccak-256 floor %.0f "
          "us, ratio %.2f  target 2: %s\n",
          static_cast<long long>(n), *root, *floor, *ratio, *ratio <= 2.0 ? "met" : "NOT met");
    }
    const std::string commit = "BM_CommitVsRawBatch/min_time:3.000";
    auto rate = t.Counter(commit, "rate_ratio");
    auto ours = t.Counter(commit, "commit_ms");
    auto raw = t.Counter(commit, "raw_ms");
    if (ours && raw) {
      std::printf(
          "commit of %d updated items into LevelDB: %.1f ms, raw batch of the same node bytes "
          "%.1f ms\n",
          kCommitItems, *ours, *raw);
    }
    corvex::bench::PrintTarget("trie commit rate / raw LevelDB batch rate", rate.value_or(0),
                               corvex::bench::AtLeast(0.5));
  });
}
