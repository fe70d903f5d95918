// Throughput of our sponge against OpenSSL's EVP SHA3-256 (the same permutation and rate)
// at 32 B, 136 B, 1 KiB and 1 MiB, measured in one run. Each side reuses one state
// (Reset/Write/Read here, DigestInit/Update/Final there), so what is compared is the
// hashing, not allocation.
//
// BM_Versus runs the two sides in alternating slices (bench/common/alternate.h), so that
// whatever else the machine is doing weighs on both alike; its counters are each side's
// time per hash. The final lines give the speed ratio (ours / OpenSSL) and MB/s; the
// target is at least 0.9 at 1 KiB and above. BM_Ours* and BM_OpenSSL* give each side on
// its own.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/common/alternate.h"
#include "bench/common/times_reporter.h"
#include "chain/crypto/sha3/keccakf.h"
#include "chain/crypto/sha3/sha3.h"

namespace {

const int64_t kSizes[] = {32, 136, 1024, 1 << 20};

std::vector<uint8_t> Input(size_t n) {
  std::mt19937 rng(42);
  std::vector<uint8_t> b(n);
  for (auto& v : b) v = static_cast<uint8_t>(rng());
  return b;
}

class OpenSSLSha3 {
 public:
  OpenSSLSha3() : md_(EVP_MD_fetch(nullptr, "SHA3-256", nullptr)), ctx_(EVP_MD_CTX_new()) {}
  ~OpenSSLSha3() {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
  }
  OpenSSLSha3(const OpenSSLSha3&) = delete;
  OpenSSLSha3& operator=(const OpenSSLSha3&) = delete;
  void Hash(const std::vector<uint8_t>& in, uint8_t out[32]) {
    unsigned int len = 0;
    EVP_DigestInit_ex2(ctx_, md_, nullptr);
    EVP_DigestUpdate(ctx_, in.data(), in.size());
    EVP_DigestFinal_ex(ctx_, out, &len);
  }

 private:
  EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

void Ours(corvex::crypto::KeccakState& s, const std::vector<uint8_t>& in, uint8_t out[32]) {
  s.Reset();
  s.Write(in);
  s.Read(std::span<uint8_t>(out, 32));
}

void BM_OursKeccak256(benchmark::State& st) {
  auto in = Input(static_cast<size_t>(st.range(0)));
  auto s = corvex::crypto::NewKeccak256();
  uint8_t out[32];
  for (auto _ : st) {
    Ours(s, in, out);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(st.iterations() * st.range(0));
}

void BM_OursSha3_256(benchmark::State& st) {
  auto in = Input(static_cast<size_t>(st.range(0)));
  auto s = corvex::crypto::New256();
  uint8_t out[32];
  for (auto _ : st) {
    Ours(s, in, out);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(st.iterations() * st.range(0));
}

void BM_OpenSSLSha3_256(benchmark::State& st) {
  auto in = Input(static_cast<size_t>(st.range(0)));
  OpenSSLSha3 peer;
  uint8_t out[32];
  for (auto _ : st) {
    peer.Hash(in, out);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(st.iterations() * st.range(0));
}

// Our SHA3-256 and OpenSSL's, alternating slices of the same work.
void BM_Versus(benchmark::State& st) {
  const size_t n = static_cast<size_t>(st.range(0));
  auto in = Input(n);
  auto ours = corvex::crypto::New256();
  OpenSSLSha3 peer;
  uint8_t a[32], b[32];
  corvex::bench::Alternate(
      st,
      [&] {
        Ours(ours, in, a);
        benchmark::DoNotOptimize(a);
      },
      [&] {
        peer.Hash(in, b);
        benchmark::DoNotOptimize(b);
      });
  if (std::memcmp(a, b, 32) != 0) st.SkipWithError("digests differ");
}

void BM_Permutation(benchmark::State& st) {
  uint64_t a[25] = {1};
  for (auto _ : st) {
    corvex::crypto::KeccakF1600(a);
    benchmark::DoNotOptimize(a);
  }
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : kSizes) b->Arg(n);
}

BENCHMARK(BM_OursKeccak256)->Apply(Sizes);
BENCHMARK(BM_OursSha3_256)->Apply(Sizes);
BENCHMARK(BM_OpenSSLSha3_256)->Apply(Sizes);
BENCHMARK(BM_Versus)->Apply(Sizes)->MinTime(1.0);
BENCHMARK(BM_Permutation);

}  // namespace

int main(int argc, char** argv) {
  return corvex::bench::RunAndReport(
      argc, argv,
      [](const corvex::bench::TimesReporter& t) {
        for (int64_t n : kSizes) {
          const std::string row = "BM_Versus/" + std::to_string(n) + "/min_time:1.000";
          auto ours_ns = t.Counter(row, "a_ns"), peer_ns = t.Counter(row, "b_ns");
          if (!ours_ns || !peer_ns) continue;
          const double ratio = *peer_ns / *ours_ns;  // our speed over OpenSSL's
          std::printf("ratio ours/OpenSSL EVP SHA3-256 at %7lld B: %.3f (%.0f vs %.0f MB/s)%s\n",
                      static_cast<long long>(n), ratio, n / *ours_ns * 1e3, n / *peer_ns * 1e3,
                      n < 1024       ? ""
                      : ratio >= 0.9 ? "  target 0.9: met"
                                     : "  target 0.9: NOT met");
        }
      },
      0, benchmark::ConsoleReporter::OO_Tabular);
}
