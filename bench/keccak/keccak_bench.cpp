// Throughput of our sponge against OpenSSL's EVP SHA3-256 (the same permutation and rate)
// at 32 B, 136 B, 1 KiB and 1 MiB, measured in one run. Each side reuses one state
// (Reset/Write/Read here, DigestInit/Update/Final there), so what is compared is the
// hashing, not allocation.
//
// BM_Versus runs the two sides in alternating slices of about 30 microseconds, so that
// whatever else the machine is doing weighs on both alike; its counters are each side's
// MB/s and their ratio (ours / OpenSSL). The final lines repeat those ratios; the target is
// at least 0.9 at 1 KiB and above. BM_Ours* and BM_OpenSSL* give each side on its own.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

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
  const size_t reps = std::max<size_t>(1, 32768 / n);  // about 30 us of hashing per slice
  uint8_t a[32], b[32];
  double ours_s = 0, peer_s = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : st) {
    auto t0 = Clock::now();
    for (size_t i = 0; i < reps; ++i) {
      Ours(ours, in, a);
      benchmark::DoNotOptimize(a);
    }
    auto t1 = Clock::now();
    for (size_t i = 0; i < reps; ++i) {
      peer.Hash(in, b);
      benchmark::DoNotOptimize(b);
    }
    auto t2 = Clock::now();
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    peer_s += std::chrono::duration<double>(t2 - t1).count();
  }
  if (std::memcmp(a, b, 32) != 0) st.SkipWithError("digests differ");
  const double bytes = static_cast<double>(st.iterations()) * reps * n;
  st.counters["ours_MBps"] = bytes / ours_s / 1e6;
  st.counters["openssl_MBps"] = bytes / peer_s / 1e6;
  st.counters["ratio"] = peer_s / ours_s;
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

// Keeps BM_Versus's counters to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Plain text, so that the ratio lines read cleanly in logs.
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.counters.count("ratio")) versus_[r.benchmark_name()] = r.counters;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    for (int64_t n : kSizes) {
      auto it = versus_.find("BM_Versus/" + std::to_string(n) + "/min_time:1.000");
      if (it == versus_.end()) continue;
      double ratio = it->second.at("ratio").value;
      std::printf("ratio ours/OpenSSL EVP SHA3-256 at %7lld B: %.3f (%.0f vs %.0f MB/s)%s\n",
                  static_cast<long long>(n), ratio, it->second.at("ours_MBps").value,
                  it->second.at("openssl_MBps").value,
                  n < 1024       ? ""
                  : ratio >= 0.9 ? "  target 0.9: met"
                                 : "  target 0.9: NOT met");
    }
  }

 private:
  std::map<std::string, benchmark::UserCounters> versus_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
