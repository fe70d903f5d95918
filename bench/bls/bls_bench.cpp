// BLS signing, verification and a 100-key fast aggregate verification, next to the
// native library that @chainsafe/blst ships, timed in the same run through
// tests/interop/bls12381_blst_anchor.mjs. Target: each within 3 times that library.
// Both sides do the same work per row: sign hashes the 32-byte message to G2 and
// multiplies; verify hashes and checks a two-term pairing product on decoded points;
// the aggregate row adds 100 decoded keys first.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "bench/common/times_reporter.h"
#include "platform/bls12381/signature.h"
#include "platform/testing/testing.h"

namespace bls = corvex::bls12381;

namespace {

bls::Scalar RandomKey(std::mt19937_64& rng) {
  bls::Scalar s;
  for (auto& w : s.w) w = rng();
  s.w[3] &= 0x3fffffffffffffffULL;
  return s;
}

std::vector<uint8_t> Message(std::mt19937_64& rng) {
  std::vector<uint8_t> m(32);
  for (auto& b : m) b = (uint8_t)rng();
  return m;
}

void BM_Sign(benchmark::State& state) {
  std::mt19937_64 rng(1);
  bls::Scalar sk = RandomKey(rng);
  auto msg = Message(rng);
  for (auto _ : state) benchmark::DoNotOptimize(bls::Sign(sk, msg));
}
BENCHMARK(BM_Sign)->Unit(benchmark::kMicrosecond);

void BM_Verify(benchmark::State& state) {
  std::mt19937_64 rng(2);
  bls::Scalar sk = RandomKey(rng);
  auto msg = Message(rng);
  bls::G1 pk = bls::PublicKeyOf(sk);
  bls::G2 sig = *bls::Sign(sk, msg);
  for (auto _ : state) {
    if (!bls::Verify(pk, msg, sig)) state.SkipWithError("verify failed");
  }
}
BENCHMARK(BM_Verify)->Unit(benchmark::kMicrosecond);

void BM_FastAggregateVerify100(benchmark::State& state) {
  std::mt19937_64 rng(3);
  auto msg = Message(rng);
  std::vector<bls::G1> pks;
  bls::G2 agg = bls::G2::Identity();
  for (int i = 0; i < 100; ++i) {
    bls::Scalar sk = RandomKey(rng);
    pks.push_back(bls::PublicKeyOf(sk));
    agg += *bls::Sign(sk, msg);
  }
  for (auto _ : state) {
    if (!bls::FastAggregateVerify(pks, msg, agg)) state.SkipWithError("verify failed");
  }
}
BENCHMARK(BM_FastAggregateVerify100)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Five repetitions of each row, of which the fastest counts, like the anchor's rounds.
  return corvex::bench::RunAndReport(
      argc, argv,
      [](const corvex::bench::TimesReporter& reporter) {
        auto res = corvex::testing::RunNode("bls12381_blst_anchor.mjs", {"300", "5"});
        if (res.exit_code != 0) {
          std::printf("anchor: @chainsafe/blst could not be timed (%s); no ratios\n",
                      res.output.c_str());
          return;
        }
        auto anchor = nlohmann::json::parse(res.output);
        const std::pair<const char*, const char*> rows[] = {
            {"BM_Sign", "sign"},
            {"BM_Verify", "verify"},
            {"BM_FastAggregateVerify100", "fast_aggregate_verify_100"},
        };
        std::printf(
            "\nratio = our processor time / blst's processor time (fastest of 5 each), same "
            "machine, same run (target <= 3.00)\n");
        for (const auto& [ours_name, theirs_name] : rows) {
          double ours = reporter.FastestCpu(ours_name);
          double theirs = anchor[theirs_name].get<double>();
          double ratio = ours / theirs;
          std::printf("%-26s %9.1f us  blst %9.1f us  ratio %.2f  %s\n", ours_name, ours, theirs,
                      ratio, ratio <= 3.0 ? "met" : "NOT met");
        }
      },
      5);
}
