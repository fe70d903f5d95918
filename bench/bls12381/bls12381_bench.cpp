// G1 and G2 scalar multiplication and the pairing, next to the native library that
// @chainsafe/blst ships, timed in the same run through tests/interop/
// bls12381_blst_anchor.mjs. Target: a pairing within 3 times that library's time.
//
// The anchor exposes only signature-level calls, so the rows are matched as closely
// as it allows (each pairing of rows is printed with its ratio at the end):
//   G1 mul              vs  secret key -> public key            (same work)
//   G2 mul              vs  sign = hash to G2 + G2 mul          (anchor does more)
//   two-term pairing    vs  verify = hash to G2 + two Miller    (anchor does more:
//   product check            loops + final exponentiation        the hash)
//   one pairing          (shown for reference; no anchor row)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "bench/common/times_reporter.h"
#include "platform/bls12381/encoding.h"
#include "platform/bls12381/pairing.h"
#include "platform/testing/testing.h"

namespace bls = corvex::bls12381;

namespace {

bls::Scalar RandomScalar(std::mt19937_64& rng) {
  bls::Scalar s;
  for (auto& w : s.w) w = rng();
  s.w[3] &= 0x3fffffffffffffffULL;
  return s;
}

void BM_G1Mul(benchmark::State& state) {
  std::mt19937_64 rng(1);
  bls::G1 g = bls::G1Generator();
  bls::Scalar k = RandomScalar(rng);
  for (auto _ : state) {
    bls::G1 p = g.Mul(k);
    benchmark::DoNotOptimize(p);
    k.w[0]++;
  }
}
BENCHMARK(BM_G1Mul)->Unit(benchmark::kMicrosecond);

void BM_G2Mul(benchmark::State& state) {
  std::mt19937_64 rng(2);
  bls::G2 g = bls::G2Generator();
  bls::Scalar k = RandomScalar(rng);
  for (auto _ : state) {
    bls::G2 p = g.Mul(k);
    benchmark::DoNotOptimize(p);
    k.w[0]++;
  }
}
BENCHMARK(BM_G2Mul)->Unit(benchmark::kMicrosecond);

void BM_Pairing(benchmark::State& state) {
  std::mt19937_64 rng(3);
  bls::G1 p = bls::G1Generator().Mul(RandomScalar(rng));
  bls::G2 q = bls::G2Generator().Mul(RandomScalar(rng));
  for (auto _ : state) benchmark::DoNotOptimize(bls::Pairing(p, q));
}
BENCHMARK(BM_Pairing)->Unit(benchmark::kMicrosecond);

void BM_PairingCheck2(benchmark::State& state) {
  std::mt19937_64 rng(4);
  bls::Scalar k = RandomScalar(rng);
  bls::G2 h = bls::G2Generator().Mul(RandomScalar(rng));
  std::vector<bls::PairingTerm> terms = {{bls::G1Generator().Mul(k), h},
                                         {-bls::G1Generator(), h.Mul(k)}};
  for (auto _ : state) {
    bool ok = bls::PairingProductIsOne(terms);
    if (!ok) state.SkipWithError("pairing check failed");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_PairingCheck2)->Unit(benchmark::kMicrosecond);

// What reading one signature from a peer costs: square root, sign and subgroup check.
void BM_G2Decompress(benchmark::State& state) {
  std::mt19937_64 rng(5);
  auto bytes = bls::CompressG2(bls::G2Generator().Mul(RandomScalar(rng)));
  for (auto _ : state) {
    auto p = bls::DecompressG2(bytes);
    if (!p) state.SkipWithError("decompression failed");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_G2Decompress)->Unit(benchmark::kMicrosecond);

void BM_G1Decompress(benchmark::State& state) {
  std::mt19937_64 rng(6);
  auto bytes = bls::CompressG1(bls::G1Generator().Mul(RandomScalar(rng)));
  for (auto _ : state) {
    auto p = bls::DecompressG1(bytes);
    if (!p) state.SkipWithError("decompression failed");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_G1Decompress)->Unit(benchmark::kMicrosecond);

// One 6-limb Montgomery product as the field code uses it (the assembly where the
// processor has it), next to the portable product it falls back to. A chain, so that
// each product waits for the last as in the point formulas.
void BM_FpMul(benchmark::State& state) {
  std::mt19937_64 rng(7);
  bls::Fp a = bls::Fp::FromUint(rng()), b = bls::Fp::FromUint(rng());
  for (auto _ : state) {
    a = a * b;
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_FpMul);

void BM_FpSquare(benchmark::State& state) {
  std::mt19937_64 rng(8);
  bls::Fp a = bls::Fp::FromUint(rng());
  for (auto _ : state) {
    a = a.Square();
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_FpSquare);

void BM_FpMulPortable(benchmark::State& state) {
  std::mt19937_64 rng(7);
  bls::Fp a = bls::Fp::FromUint(rng()), b = bls::Fp::FromUint(rng());
  for (auto _ : state) {
    bls::fp_detail::MontMulPortable(a.v.data(), a.v.data(), b.v.data());
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_FpMulPortable);

// Collects our times (microseconds per iteration) as the runs are reported.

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
        struct Row {
          const char* ours;
          const char* theirs;
          const char* note;
        };
        const Row rows[] = {
            {"BM_G1Mul", "g1_mul", "G1 scalar mul vs blst secret->public key"},
            {"BM_G2Mul", "sign", "G2 scalar mul vs blst sign (hash + G2 mul)"},
            {"BM_PairingCheck2", "verify", "2-term pairing check vs blst verify (hash + same)"},
        };
        std::printf(
            "\nratio = our processor time / blst's processor time (fastest of 5 each), same "
            "machine, same run\n");
        for (const Row& r : rows) {
          double ours = reporter.FastestCpu(r.ours);
          double theirs = anchor[r.theirs].get<double>();
          std::printf("%-20s %9.1f us  blst %9.1f us  ratio %.2f  (%s)\n", r.ours, ours, theirs,
                      ours / theirs, r.note);
        }
        double pairing_ratio =
            reporter.FastestCpu("BM_PairingCheck2") / anchor["verify"].get<double>();
        std::printf("pairing target (<= 3.00x): %.2fx %s\n", pairing_ratio,
                    pairing_ratio <= 3.0 ? "met" : "NOT met");
        std::printf("one pairing: %.1f us (reference)\n", reporter.FastestCpu("BM_Pairing"));
      },
      5);
}
