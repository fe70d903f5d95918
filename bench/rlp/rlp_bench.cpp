// RLP encode and decode against memcpy of the same bytes, measured in the same run; each
// ratio comes from one row that runs the codec and memcpy in alternating slices.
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

#include "bench/common/alternate.h"
#include "bench/common/times_reporter.h"
#include "chain/rlp/rlp.h"

namespace {
// Counts the calls that reach the replaced operator new below, from any code in the process, the
// benchmark library included. Only the difference between two reads means something. Relaxed order
// is enough, since the count guards no other data. It is constant-initialized, so allocations made
// by static initializers before main are counted correctly too.
std::atomic<uint64_t> g_allocs{0};
}
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Replaces the global allocator so that allocations per operation can be counted. A request for 0
// bytes becomes 1, because malloc(0) may return null, which would be taken here for exhaustion and
// throw.
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both the plain and the sized delete
// must hand it to free.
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
// Names the twelve fields in the order the struct declares them. A field added to Header has to be
// added here as well to be part of the record.
CORVEX_RLP_RECORD(Header, "bench.Header", ChainID, Epoch, Height, Parent, StateHash, TxHash,
                  ReceiptHash, Bloom, Timestamp, Proposer, Signature, Votes);

// Fixed values, so that the encoded size is the same on every run. The 20 votes run from 1000 to
// 2843, so each takes two bytes plus a length prefix in RLP.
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
  // The cast keeps the low eight bits: i = 24 gives 264, stored as 8.
  for (int i = 0; i < 256; i++) h.Bloom[i] = uint8_t(i * 11);
  h.Timestamp = mpz_class("1765800000000000000");
  for (int i = 0; i < 20; i++) h.Proposer[i] = uint8_t(0xa0 + i);
  h.Signature.assign(65, 0x5c);
  for (uint64_t i = 0; i < 20; i++) h.Votes.push_back(1000 + i * 97);
  return h;
}

// These constants are built before main, in the order written: each value must stand above the
// encoding made from it.
const Header kHeader = MakeHeader();
const std::vector<uint8_t> kHeaderEnc = *EncodeToBytes(kHeader);
std::vector<H32> MakeList() {
  std::vector<H32> v(1000);
  // The fill byte wraps at 256, so element 300 holds 32 bytes of 44. In RLP each element takes 33
  // bytes, which gives 33,000 bytes of payload and a 3-byte list header.
  for (size_t i = 0; i < v.size(); i++) v[i].fill(uint8_t(i));
  return v;
}
const std::vector<H32> kList = MakeList();
const std::vector<uint8_t> kListEnc = *EncodeToBytes(kList);
const std::vector<uint8_t> kMiB(1 << 20, 0x42);

// Call it after the timing loop, with `before` read just ahead of that loop. 5,000 allocations
// over 5,000 iterations give 1.00.
void CountAllocs(benchmark::State& state, uint64_t before) {
  state.counters["allocs/op"] = benchmark::Counter(
      double(g_allocs.load() - before) / double(state.iterations()));
}

void MemcpyOf(benchmark::State& state, size_t n) {
  std::vector<uint8_t> src(n, 1), dst(n);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    // Together these two lines make the compiler treat the copied bytes as read by someone;
    // without them it could drop the memcpy.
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
  // The returned buffer is destroyed within the iteration, so its release is timed along with the
  // encoding.
  for (auto _ : state) benchmark::DoNotOptimize(EncodeToBytes(kHeader));
  CountAllocs(state, before);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kHeaderEnc.size()));
}
void BM_DecodeHeader(benchmark::State& state) {
  uint64_t before = g_allocs.load();
  for (auto _ : state) {
    // A new Header for each pass: a reused one would keep the capacity of its string and vectors,
    // and the decoder's allocations could vanish from the count.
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
  // Encoded before `before` is read, so that the allocations of this set-up stay out of allocs/op.
  static const std::vector<uint8_t> enc = *EncodeToBytes(kMiB);
  uint64_t before = g_allocs.load();
  for (auto _ : state) {
    std::vector<uint8_t> v;
    benchmark::DoNotOptimize(DecodeBytes(enc, &v));
  }
  CountAllocs(state, before);
  // Throughput is over the 1 MiB of content, not over the encoding, which is a 4-byte prefix
  // longer.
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

// Each ratio row: the codec (side A) and memcpy of the same number of bytes (side B) in
// alternating slices.
struct Copier {
  // Both buffers are allocated and written here, so the copy slices pay for neither allocation nor
  // first-touch page faults.
  explicit Copier(size_t n) : src(n, 1), dst(n) {}
  void operator()() {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  std::vector<uint8_t> src, dst;
};

void BM_EncodeHeaderVsMemcpy(benchmark::State& st) {
  Copier copy(kHeaderEnc.size());
  corvex::bench::Alternate(
      st, [] { benchmark::DoNotOptimize(EncodeToBytes(kHeader)); }, copy);
}
void BM_DecodeHeaderVsMemcpy(benchmark::State& st) {
  Copier copy(kHeaderEnc.size());
  corvex::bench::Alternate(
      st,
      [] {
        Header h;
        benchmark::DoNotOptimize(DecodeBytes(kHeaderEnc, &h));
      },
      copy);
}
void BM_EncodeListVsMemcpy(benchmark::State& st) {
  Copier copy(kListEnc.size());
  corvex::bench::Alternate(
      st, [] { benchmark::DoNotOptimize(EncodeToBytes(kList)); }, copy);
}
void BM_DecodeListVsMemcpy(benchmark::State& st) {
  Copier copy(kListEnc.size());
  corvex::bench::Alternate(
      st,
      [] {
        std::vector<H32> v;
        benchmark::DoNotOptimize(DecodeBytes(kListEnc, &v));
      },
      copy);
}
void BM_Encode1MiBVsMemcpy(benchmark::State& st) {
  Copier copy(kMiB.size());
  corvex::bench::Alternate(
      st, [] { benchmark::DoNotOptimize(EncodeToBytes(kMiB)); }, copy);
}
// MinTime becomes part of the row's name, as "/min_time:0.500". The ratio lookup in main appends
// that same text, so change both together.
BENCHMARK(BM_EncodeHeaderVsMemcpy)->MinTime(0.5);
BENCHMARK(BM_DecodeHeaderVsMemcpy)->MinTime(0.5);
BENCHMARK(BM_EncodeListVsMemcpy)->MinTime(0.5);
BENCHMARK(BM_DecodeListVsMemcpy)->MinTime(0.5);
BENCHMARK(BM_Encode1MiBVsMemcpy)->MinTime(0.5);

}  // namespace bench

int main(int argc, char** argv) {
  return corvex::bench::RunAndReport(argc, argv, [](const corvex::bench::TimesReporter& t) {
    // A row that did not run, for example because of a benchmark filter, reads as 0 in these three
    // lookups.
    auto ns = [&](const char* row) { return t.Time(row).value_or(0); };
    auto al = [&](const char* row) { return t.Counter(row, "allocs/op").value_or(0); };
    auto ratio = [&](const char* row) {
      return t.Counter(std::string(row) + "/min_time:0.500", "ratio").value_or(0);
    };
    std::printf("\nheader record: %zu bytes; list: %zu bytes\n", bench::kHeaderEnc.size(),
                bench::kListEnc.size());
    std::printf("EncodeToBytes(header):  %.0f ns/op, %.2f allocs/op, %.1fx memcpy time\n",
                ns("BM_EncodeHeader"), al("BM_EncodeHeader"), ratio("BM_EncodeHeaderVsMemcpy"));
    std::printf("DecodeBytes(header):    %.0f ns/op, %.2f allocs/op, %.1fx memcpy time\n",
                ns("BM_DecodeHeader"), al("BM_DecodeHeader"), ratio("BM_DecodeHeaderVsMemcpy"));
    std::printf("EncodeToBytes(list):    %.0f ns/op, %.2f allocs/op, %.1fx memcpy time\n",
                ns("BM_EncodeList"), al("BM_EncodeList"), ratio("BM_EncodeListVsMemcpy"));
    std::printf("DecodeBytes(list):      %.0f ns/op, %.2f allocs/op, %.1fx memcpy time\n",
                ns("BM_DecodeList"), al("BM_DecodeList"), ratio("BM_DecodeListVsMemcpy"));
    // The ratio is encode time over memcpy time, so speed is its inverse: 1.6 gives 0.625 and
    // meets the target, 2.5 gives 0.40 and does not. A missing row leaves r at 0, and the test
    // avoids the division and reports a speed of 0.
    const double r = ratio("BM_Encode1MiBVsMemcpy");
    const double speed = r > 0 ? 1 / r : 0;
    std::printf("1 MiB string: EncodeToBytes at %.2f of memcpy's speed (target >= 0.50: %s)\n",
                speed, speed >= 0.5 ? "met" : "NOT met");
    // The limit of 1.01 leaves room for a few stray allocations spread over the iterations: 5
    // extra in 1,000 calls give 1.005.
    const double a1 = al("BM_EncodeHeader"), a2 = al("BM_EncodeList"), a3 = al("BM_Encode1MiB");
    std::printf(
        "EncodeToBytes allocations per call: header %.2f, list %.2f, 1 MiB %.2f "
        "(target 1: %s)\n",
        a1, a2, a3, (a1 < 1.01 && a2 < 1.01 && a3 < 1.01) ? "met" : "NOT met");
  });
}
