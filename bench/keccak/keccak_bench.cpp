// Throughput of our sponge against OpenSSL's EVP SHA3-256 (the same permutation and rate)
// at 32 B, 136 B, 1 KiB and 1 MiB, measured in one run. Each side reuses one state
// (Reset/Write/Read here, DigestInit/Update/Final there), so what is compared is the
// hashing, not allocation. The last lines print ours / OpenSSL per size; the target is at
// least 0.9 at 1 KiB and above.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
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

void HashWith(benchmark::State& st, corvex::crypto::KeccakState s) {
  auto in = Input(static_cast<size_t>(st.range(0)));
  uint8_t out[32];
  for (auto _ : st) {
    s.Reset();
    s.Write(in);
    s.Read(std::span<uint8_t>(out, 32));
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(st.iterations() * st.range(0));
}

void BM_OursKeccak256(benchmark::State& st) { HashWith(st, corvex::crypto::NewKeccak256()); }
void BM_OursSha3_256(benchmark::State& st) { HashWith(st, corvex::crypto::New256()); }

void BM_OpenSSLSha3_256(benchmark::State& st) {
  auto in = Input(static_cast<size_t>(st.range(0)));
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  uint8_t out[32];
  unsigned int len = 0;
  for (auto _ : st) {
    EVP_DigestInit_ex2(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, in.data(), in.size());
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(st.iterations() * st.range(0));
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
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
BENCHMARK(BM_Permutation);

// Keeps each run's bytes per second by name, to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rates_[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    for (int64_t n : kSizes) {
      std::string suffix = "/" + std::to_string(n);
      auto ours = rates_.find("BM_OursSha3_256" + suffix);
      auto keccak = rates_.find("BM_OursKeccak256" + suffix);
      auto peer = rates_.find("BM_OpenSSLSha3_256" + suffix);
      if (ours == rates_.end() || peer == rates_.end() || keccak == rates_.end()) continue;
      std::printf(
          "ratio vs OpenSSL EVP SHA3-256 at %7lld B: SHA3-256 %.3f, Keccak-256 %.3f "
          "(%.0f / %.0f / %.0f MB/s)%s\n",
          static_cast<long long>(n), ours->second / peer->second, keccak->second / peer->second,
          ours->second / 1e6, keccak->second / 1e6, peer->second / 1e6,
          n >= 1024 ? (keccak->second / peer->second >= 0.9 ? "  target 0.9: met"
                                                            : "  target 0.9: NOT met")
                    : "");
    }
  }

 private:
  std::map<std::string, double> rates_;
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
