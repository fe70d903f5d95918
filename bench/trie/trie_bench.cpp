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

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/common/times_reporter.h"
#include "chain/crypto/sha3/sha3.h"
#include "chain/rlp/rlp.h"
#include "chain/store/trie/database.h"
#include "chain/store/trie/trie.h"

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

void Counts(benchmark::internal::Benchmark* b) {
  for (int64_t n : kCounts) b->Arg(n);
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Versus)->Apply(Counts)->MinTime(2.0);
BENCHMARK(BM_TxRoot)->Apply(Counts);
BENCHMARK(BM_KeccakFloor)->Apply(Counts);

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
  });
}
