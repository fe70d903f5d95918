// BN254 next to mcl-wasm (curve BN_SNARK1), timed in the same run through
// tests/interop/bn254_mcl_anchor.mjs (target: no slower than it), and against the gas
// budget of the pairing check as a ceiling.
//
// Our rows and the anchor run in alternating rounds (ours, theirs, ours, ...; five each),
// and each side's figure is its fastest round, so a burst of load on a shared machine
// weighs on both alike. Rows and what they are matched with:
//   BM_Pairing        one pairing (Miller loop + final exponentiation)   vs mcl pairing
//   BM_PairingCheck2  PairingCheck of two pairs                           vs mcl check2
//   BM_G1Mul          G1 scalar multiplication by a 254-bit scalar        vs mcl g1_mul
//   BM_G2Unmarshal    decoding one G2 point with its subgroup check (reference)
//
// The ceiling: EIP-1108 prices the check at 45,000 + 34,000 gas per pair. The chain's
// nominal rate is one transaction at its gas limit (MaximumTxGasLimitJune2021,
// 20,000,000 gas) per block at the minimum block interval (consensus.minBlockInterval,
// 6 s): 3,333,333 gas per second. A pair's 34,000 gas is then 10.2 ms and the two-pair
// check's 113,000 gas 33.9 ms.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/common/node_anchor.h"
#include "bench/common/times_reporter.h"
#include "platform/bn254/constants.h"
#include "platform/bn254/pairing.h"

namespace bn = corvex::bn254;

namespace {

constexpr double kGasPerSecond = 20'000'000.0 / 6.0;
constexpr double kGasPerPair = 34'000;
constexpr double kGasBase = 45'000;

mpz_class RandomScalar(std::mt19937_64& rng) {
  mpz_class k = 0;
  for (int i = 0; i < 4; ++i) k = (k << 64) + mpz_class(std::to_string(rng()));
  return k % bn::Order;
}

void BM_Pairing(benchmark::State& state) {
  std::mt19937_64 rng(1);
  bn::G1 p = bn::G1().ScalarBaseMult(RandomScalar(rng));
  bn::G2 q = bn::G2().ScalarBaseMult(RandomScalar(rng));
  for (auto _ : state) {
    bn::GfP12 e = bn::FinalExponentiation(bn::Miller(q.point(), p.point()));
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_Pairing)->Unit(benchmark::kMicrosecond);

void BM_PairingCheck2(benchmark::State& state) {
  std::mt19937_64 rng(2);
  mpz_class k = RandomScalar(rng);
  bn::G1 p = bn::G1().ScalarBaseMult(RandomScalar(rng));
  bn::G2 q = bn::G2().ScalarBaseMult(RandomScalar(rng));
  std::vector<bn::G1> a = {bn::G1().ScalarMult(p, k), bn::G1().Neg(p)};
  std::vector<bn::G2> b = {q, bn::G2().ScalarMult(q, k)};
  for (auto _ : state) {
    bool ok = bn::PairingCheck(a, b);
    if (!ok) state.SkipWithError("pairing check failed");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_PairingCheck2)->Unit(benchmark::kMicrosecond);

void BM_G1Mul(benchmark::State& state) {
  std::mt19937_64 rng(3);
  bn::G1 p = bn::G1().ScalarBaseMult(RandomScalar(rng));
  std::vector<mpz_class> ks;
  for (int i = 0; i < 64; ++i) ks.push_back(RandomScalar(rng));
  size_t i = 0;
  for (auto _ : state) {
    bn::G1 r;
    r.ScalarMult(p, ks[i++ & 63]);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_G1Mul)->Unit(benchmark::kMicrosecond);

void BM_G2Unmarshal(benchmark::State& state) {
  std::mt19937_64 rng(4);
  auto bytes = bn::G2().ScalarBaseMult(RandomScalar(rng)).Marshal();
  for (auto _ : state) {
    bn::G2 q;
    if (!q.Unmarshal(bytes)) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_G2Unmarshal)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  constexpr int kRounds = 5;
  corvex::bench::NodeAnchor anchor("bn254_mcl_anchor.mjs", {"300", "1"});
  return corvex::bench::RunAlternating(
      argc, argv, kRounds, [&](int) { anchor.Round(); },
      [&](const corvex::bench::TimesReporter& reporter) {
        // FastestCpu is in the rows' unit, microseconds.
        const double pairing = reporter.FastestCpu("BM_Pairing");
        const double check2 = reporter.FastestCpu("BM_PairingCheck2");
        std::printf("\nour processor time, fastest of %d alternating rounds:\n", kRounds);
        std::printf(
            "  one pairing %.1f us, two-pair check %.1f us, G1 mul %.1f us, "
            "G2 decode %.1f us\n",
            pairing, check2, reporter.FastestCpu("BM_G1Mul"),
            reporter.FastestCpu("BM_G2Unmarshal"));
        if (anchor.ok()) {
          struct Row {
            const char* ours;
            const char* theirs;
          };
          const Row rows[] = {
              {"BM_Pairing", "pairing"}, {"BM_PairingCheck2", "check2"}, {"BM_G1Mul", "g1_mul"}};
          std::printf("ratio = ours / mcl-wasm's processor time (target <= 1.00)\n");
          for (const Row& r : rows) {
            double ours = reporter.FastestCpu(r.ours), theirs = anchor.Best(r.theirs);
            std::printf("  %-18s %9.1f us  mcl-wasm %9.1f us  ratio %.2f %s\n", r.ours, ours,
                        theirs, ours / theirs, ours <= theirs ? "met" : "NOT met");
          }
        } else {
          std::printf("anchor: mcl-wasm could not be timed (%s); no ratios\n",
                      anchor.error().c_str());
        }
        const double pair_ceiling_us = kGasPerPair / kGasPerSecond * 1e6;
        const double check2_ceiling_us = (kGasBase + 2 * kGasPerPair) / kGasPerSecond * 1e6;
        std::printf("gas ceiling at %.0f gas/s (20,000,000 gas per 6 s block):\n", kGasPerSecond);
        std::printf("  one pair   %9.1f us of %9.1f us (34,000 gas): ratio %.3f %s\n", pairing,
                    pair_ceiling_us, pairing / pair_ceiling_us,
                    pairing <= pair_ceiling_us ? "met" : "NOT met");
        std::printf("  two pairs  %9.1f us of %9.1f us (113,000 gas): ratio %.3f %s\n", check2,
                    check2_ceiling_us, check2 / check2_ceiling_us,
                    check2 <= check2_ceiling_us ? "met" : "NOT met");
        std::printf("  gas rate our pairing sustains: %.1f Mgas/s at 34,000 gas per pair\n",
                    kGasPerPair / pairing);
      });
}
