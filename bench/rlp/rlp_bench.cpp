// RLP encode and decode against memcpy of the same bytes, measured in the same run.
//   - a 600-byte header-like record, and a list of 1,000 32-byte strings: ns/op and
//     allocations/op for EncodeToBytes and DecodeBytes;
//   - a 1 MiB byte string: EncodeToBytes throughput against memcpy (target: at least
//     half of memcpy's speed) and one allocation per EncodeToBytes.
// The last lines print the measured ratios, met or not.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "chain/rlp/rlp.h"

namespace {
std::atomic<uint64_t> g_allocs{0};
}
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace bench {
using namespace corvex::rlp;

struct H32 : std::array<uint8_t, 32> {};
struct Addr : std::array<uint8_t, 20> {};
struct Bloom256 : std::array<uint8_t, 256> {};

struct Header {
  std::string ChainID;
  uint64_t Epoch;
  uint64_t Height;
  H32 Parent;
  H32 StateHash;
  H32 TxHash;
  H32 ReceiptHash;
  Bloom256 Bloom;
  mpz_class Timestamp;
  Addr Proposer;
  std::vector<uint8_t> Signature;
  std::vector<uint64_t> Votes;
};
CORVEX_RLP_RECORD(Header, "bench.Header", ChainID, Epoch, Height, Parent, StateHash, TxHash,
                  ReceiptHash, Bloom, Timestamp, Proposer, Signature, Votes);

Header MakeHeader() {
  Header h;
  h.ChainID = "corvex-mainnet";
  h.Epoch = 123456;
  h.Height = 98765432;
  for (int i = 0; i < 32; i++) {
    h.Parent[i] = uint8_t(i);
    h.StateHash[i] = uint8_t(i * 3);
    h.TxHash[i] = uint8_t(i * 5);
    h.ReceiptHash[i] = uint8_t(i * 7);
  }
  for (int i = 0; i < 256; i++) h.Bloom[i] = uint8_t(i * 11);
  h.Timestamp = mpz_class("1765800000000000000");
  for (int i = 0; i < 20; i++) h.Proposer[i] = uint8_t(0xa0 + i);
  h.Signature.assign(65, 0x5c);
  for (uint64_t i = 0; i < 20; i++) h.Votes.push_back(1000 + i * 97);
  return h;
}

const Header kHeader = MakeHeader();
const std::vector<uint8_t> kHeaderEnc = *EncodeToBytes(kHeader);
std::vector<H32> MakeList() {
  std::vector<H32> v(1000);
  for (size_t i = 0; i < v.size(); i++) v[i].fill(uint8_t(i));
  return v;
}
const std::vector<H32> kList = MakeList();
const std::vector<uint8_t> kListEnc = *EncodeToBytes(kList);
const std::vector<uint8_t> kMiB(1 << 20, 0x42);

void CountAllocs(benchmark::State& state, uint64_t before) {
  state.counters["allocs/op"] = benchmark::Counter(
      double(g_allocs.load() - before) / double(state.iterations()));
}

void MemcpyOf(benchmark::State& state, size_t n) {
  std::vector<uint8_t> src(n, 1), dst(n);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void BM_MemcpyHeader(benchmark::State& s) { MemcpyOf(s, kHeaderEnc.size()); }
void BM_MemcpyList(benchmark::State& s) { MemcpyOf(s, kListEnc.size()); }
void BM_Memcpy1MiB(benchmark::State& s) { MemcpyOf(s, kMiB.size()); }

void BM_EncodeHeader(benchmark::State& state) {
  uint64_t before = g_allocs.load();
  for (auto _ : state) benchmark::DoNotOptimize(EncodeToBytes(kHeader));
  CountAllocs(state, before);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kHeaderEnc.size()));
}
void BM_DecodeHeader(benchmark::State& state) {
  uint64_t before = g_allocs.load();
  for (auto _ : state) {
    Header h;
    benchmark::DoNotOptimize(DecodeBytes(kHeaderEnc, &h));
  }
  CountAllocs(state, before);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kHeaderEnc.size()));
}
void BM_EncodeList(benchmark::State& state) {
  uint64_t before = g_allocs.load();
  for (auto _ : state) benchmark::DoNotOptimize(EncodeToBytes(kList));
  CountAllocs(state, before);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kListEnc.size()));
}
void BM_DecodeList(benchmark::State& state) {
  uint64_t before = g_allocs.load();
  for (auto _ : state) {
    std::vector<H32> v;
    benchmark::DoNotOptimize(DecodeBytes(kListEnc, &v));
  }
  CountAllocs(state, before);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kListEnc.size()));
}
void BM_Encode1MiB(benchmark::State& state) {
  uint64_t before = g_allocs.load();
  for (auto _ : state) benchmark::DoNotOptimize(EncodeToBytes(kMiB));
  CountAllocs(state, before);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMiB.size()));
}
void BM_Decode1MiB(benchmark::State& state) {
  static const std::vector<uint8_t> enc = *EncodeToBytes(kMiB);
  uint64_t before = g_allocs.load();
  for (auto _ : state) {
    std::vector<uint8_t> v;
    benchmark::DoNotOptimize(DecodeBytes(enc, &v));
  }
  CountAllocs(state, before);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMiB.size()));
}

BENCHMARK(BM_MemcpyHeader);
BENCHMARK(BM_EncodeHeader);
BENCHMARK(BM_DecodeHeader);
BENCHMARK(BM_MemcpyList);
BENCHMARK(BM_EncodeList);
BENCHMARK(BM_DecodeList);
BENCHMARK(BM_Memcpy1MiB);
BENCHMARK(BM_Encode1MiB);
BENCHMARK(BM_Decode1MiB);

// Keeps each run's time per iteration and counters for the ratio lines.
class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      ns[r.benchmark_name()] = r.GetAdjustedRealTime();  // ns: the default time unit
      auto it = r.counters.find("allocs/op");
      if (it != r.counters.end()) allocs[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns, allocs;
};

}  // namespace bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::Collect rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto& ns = rep.ns;
  auto& al = rep.allocs;
  auto ratio = [&](const char* a, const char* b) {
    return ns.count(a) && ns.count(b) && ns[b] > 0 ? ns[a] / ns[b] : 0.0;
  };
  std::printf("\nheader record: %zu bytes; list: %zu bytes\n", bench::kHeaderEnc.size(),
              bench::kListEnc.size());
  std::printf("EncodeToBytes(header):  %.0f ns/op, %.2f allocs/op, %.1fx memcpy time\n",
              ns["BM_EncodeHeader"], al["BM_EncodeHeader"], ratio("BM_EncodeHeader", "BM_MemcpyHeader"));
  std::printf("DecodeBytes(header):    %.0f ns/op, %.2f allocs/op, %.1fx memcpy time\n",
              ns["BM_DecodeHeader"], al["BM_DecodeHeader"], ratio("BM_DecodeHeader", "BM_MemcpyHeader"));
  std::printf("EncodeToBytes(list):    %.0f ns/op, %.2f allocs/op, %.1fx memcpy time\n",
              ns["BM_EncodeList"], al["BM_EncodeList"], ratio("BM_EncodeList", "BM_MemcpyList"));
  std::printf("DecodeBytes(list):      %.0f ns/op, %.2f allocs/op, %.1fx memcpy time\n",
              ns["BM_DecodeList"], al["BM_DecodeList"], ratio("BM_DecodeList", "BM_MemcpyList"));
  double speed = ratio("BM_Memcpy1MiB", "BM_Encode1MiB");
  std::printf("1 MiB string: EncodeToBytes at %.2f of memcpy's speed (target >= 0.50: %s)\n",
              speed, speed >= 0.5 ? "met" : "NOT met");
  double a1 = al["BM_EncodeHeader"];
  std::printf("EncodeToBytes allocations per call: header %.2f, list %.2f, 1 MiB %.2f "
              "(target 1: %s)\n",
              a1, al["BM_EncodeList"], al["BM_Encode1MiB"],
              (a1 < 1.01 && al["BM_EncodeList"] < 1.01 && al["BM_Encode1MiB"] < 1.01) ? "met"
                                                                                 : "NOT met");
  benchmark::Shutdown();
  return 0;
}
