// BLS12-381 next to the native library that @chainsafe/blst ships, timed in the same run
// through tests/interop/bls12381_blst_anchor.mjs: the curve operations and the pairing
// (target: a pairing within 3 times that library's time) and the signature calls (target:
// each within 3 times that library).
//
// Our rows and the anchor run in alternating rounds (ours, theirs, ours, ...; five each),
// and each side's figure is its fastest round, so that a burst of load on a shared
// machine weighs on both alike and does not decide the result.
//
// The anchor exposes only signature-level calls, so the curve rows are matched as closely
// as it allows (each pairing of rows is printed with its ratio at the end):
//   G1 mul              vs  secret key -> public key            (same work)
//   G2 mul              vs  sign = hash to G2 + G2 mul          (anchor does more)
//   hash + G2 mul       vs  sign                                (same work: the two rows
//                                                                of signing's steps summed)
//   two-term pairing    vs  verify = hash to G2 + two Miller    (anchor does more:
//   product check            loops + final exponentiation        the hash)
//   one pairing          (shown for reference; no anchor row)
// The signature rows do the same work on both sides: sign hashes the 32-byte message to
// G2 and multiplies; verify hashes and checks a two-term pairing product on decoded
// points; the aggregate row adds 100 decoded keys first. Each ratio is also marked against
// the speed goal of at most 1.5 times the anchor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "bench/common/times_reporter.h"
#include "platform/bls12381/encoding.h"
#include "platform/bls12381/hash_to_curve.h"
#include "platform/bls12381/pairing.h"
#include "platform/bls12381/signature.h"
#include "platform/testkit/testkit.h"

namespace bls = corvex::bls12381;

namespace {

bls::Scalar RandomScalar(std::mt19937_64& rng) {
  bls::Scalar s;
  for (auto& w : s.w) w = rng();
  s.w[3] &= 0x3fffffffffffffffULL;
  return s;
}

// The constant-time multiplication that computes public keys.
void BM_G1Mul(benchmark::State& state) {
  std::mt19937_64 rng(1);
  bls::G1 g = bls::G1Generator();
  bls::Scalar k = RandomScalar(rng);
  for (auto _ : state) {
    bls::G1 p = bls::MulInG1(g, k);
    benchmark::DoNotOptimize(p);
    k.w[0]++;
  }
}
BENCHMARK(BM_G1Mul)->Unit(benchmark::kMicrosecond);

// The plain fixed-window multiplications over all 256 bits (the references the faster
// paths are tested against), and the variable-time ones for public multipliers.
void BM_G1MulPlain(benchmark::State& state) {
  std::mt19937_64 rng(1);
  bls::G1 g = bls::G1Generator();
  bls::Scalar k = RandomScalar(rng);
  for (auto _ : state) {
    bls::G1 p = g.Mul(k);
    benchmark::DoNotOptimize(p);
    k.w[0]++;
  }
}
BENCHMARK(BM_G1MulPlain)->Unit(benchmark::kMicrosecond);

void BM_G1MulPublic(benchmark::State& state) {
  std::mt19937_64 rng(1);
  bls::G1 g = bls::G1Generator();
  bls::Scalar k = RandomScalar(rng);
  for (auto _ : state) {
    bls::G1 p = bls::MulPublicInG1(g, k);
    benchmark::DoNotOptimize(p);
    k.w[0]++;
  }
}
BENCHMARK(BM_G1MulPublic)->Unit(benchmark::kMicrosecond);

void BM_G2MulPublic(benchmark::State& state) {
  std::mt19937_64 rng(2);
  bls::G2 g = bls::G2Generator();
  bls::Scalar k = RandomScalar(rng);
  for (auto _ : state) {
    bls::G2 p = bls::MulPublicInG2(g, k);
    benchmark::DoNotOptimize(p);
    k.w[0]++;
  }
}
BENCHMARK(BM_G2MulPublic)->Unit(benchmark::kMicrosecond);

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

// The constant-time multiplication that signing uses.
void BM_G2MulInG2(benchmark::State& state) {
  std::mt19937_64 rng(2);
  bls::G2 g = bls::G2Generator();
  bls::Scalar k = RandomScalar(rng);
  for (auto _ : state) {
    bls::G2 p = bls::MulInG2(g, k);
    benchmark::DoNotOptimize(p);
    k.w[0]++;
  }
}
BENCHMARK(BM_G2MulInG2)->Unit(benchmark::kMicrosecond);

// The other half of signing.
void BM_HashToG2(benchmark::State& state) {
  std::vector<uint8_t> msg(32);
  for (auto _ : state) {
    bls::G2 p = bls::HashToG2(msg, bls::kEthDst);
    benchmark::DoNotOptimize(p);
    msg[0]++;
  }
}
BENCHMARK(BM_HashToG2)->Unit(benchmark::kMicrosecond);

// Its two steps after hashing to the field.
void BM_MapToCurveG2(benchmark::State& state) {
  std::vector<uint8_t> msg(32);
  auto u = bls::HashToFieldFp2(msg, bls::kEthDst);
  for (auto _ : state) {
    bls::G2 p = bls::MapToCurveG2(u[0]);
    benchmark::DoNotOptimize(p);
    u[0].c0 += bls::Fp::One();
  }
}
BENCHMARK(BM_MapToCurveG2)->Unit(benchmark::kMicrosecond);

void BM_ClearCofactorG2(benchmark::State& state) {
  std::vector<uint8_t> msg(32);
  auto u = bls::HashToFieldFp2(msg, bls::kEthDst);
  bls::G2 p = bls::MapToCurveG2(u[0]);
  for (auto _ : state) benchmark::DoNotOptimize(bls::ClearCofactor(p));
}
BENCHMARK(BM_ClearCofactorG2)->Unit(benchmark::kMicrosecond);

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

std::vector<uint8_t> Message(std::mt19937_64& rng) {
  std::vector<uint8_t> m(32);
  for (auto& b : m) b = (uint8_t)rng();
  return m;
}

void BM_Sign(benchmark::State& state) {
  std::mt19937_64 rng(1);
  bls::Scalar sk = RandomScalar(rng);
  auto msg = Message(rng);
  for (auto _ : state) benchmark::DoNotOptimize(bls::Sign(sk, msg));
}
BENCHMARK(BM_Sign)->Unit(benchmark::kMicrosecond);

void BM_Verify(benchmark::State& state) {
  std::mt19937_64 rng(2);
  bls::Scalar sk = RandomScalar(rng);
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
    bls::Scalar sk = RandomScalar(rng);
    pks.push_back(bls::PublicKeyOf(sk));
    agg += *bls::Sign(sk, msg);
  }
  for (auto _ : state) {
    if (!bls::FastAggregateVerify(pks, msg, agg)) state.SkipWithError("verify failed");
  }
}
BENCHMARK(BM_FastAggregateVerify100)->Unit(benchmark::kMicrosecond);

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

}  // namespace

int main(int argc, char** argv) {
  constexpr int kRounds = 5;
  std::map<std::string, double> anchor;  // fastest round of each anchor operation
  bool anchor_ok = true;
  std::string anchor_error;
  return corvex::bench::RunAlternating(
      argc, argv, kRounds,
      [&](int) {
        if (!anchor_ok) return;
        auto res = corvex::testkit::RunNode("bls12381_blst_anchor.mjs", {"300", "1"});
        if (res.exit_code != 0) {
          anchor_ok = false;
          anchor_error = res.output;
          return;
        }
        auto j = nlohmann::json::parse(res.output, nullptr, false);
        if (!j.is_object()) {
          anchor_ok = false;
          anchor_error = res.output;
          return;
        }
        for (const auto& [op, us] : j.items()) {
          double& best =
              anchor.try_emplace(op, std::numeric_limits<double>::infinity()).first->second;
          best = std::min(best, us.get<double>());
        }
      },
      [&](const corvex::bench::TimesReporter& reporter) {
        if (!anchor_ok) {
          std::printf("anchor: @chainsafe/blst could not be timed (%s); no ratios\n",
                      anchor_error.c_str());
          return;
        }
        struct Row {
          const char* ours;
          const char* theirs;
          const char* note;
        };
        const Row rows[] = {
            {"BM_G1Mul", "g1_mul", "G1 scalar mul vs blst secret->public key"},
            {"BM_G2Mul", "sign", "plain G2 scalar mul vs blst sign (hash + G2 mul)"},
            {"BM_PairingCheck2", "verify", "2-term pairing check vs blst verify (hash + same)"},
            {"BM_Sign", "sign", "same work"},
            {"BM_Verify", "verify", "same work"},
            {"BM_FastAggregateVerify100", "fast_aggregate_verify_100", "same work"},
        };
        // The speed goal for every row: at most 1.5 times the anchor.
        auto Within = [](double ratio) { return ratio <= 1.5 ? "(<=1.5)" : "(>1.5)"; };
        std::printf(
            "\nratio = our processor time / blst's processor time (fastest of %d alternating "
            "rounds each), same machine, same run\n",
            kRounds);
        for (const Row& r : rows) {
          double ours = reporter.FastestCpu(r.ours);
          double theirs = anchor[r.theirs];
          std::printf("%-26s %9.1f us  blst %9.1f us  ratio %.2f %-8s (%s)\n", r.ours, ours, theirs,
                      ours / theirs, Within(ours / theirs), r.note);
        }
        // The anchor has no G2 multiplication on its own; its sign is hash to G2 plus one
        // G2 multiplication, so our two rows for those steps, summed, do the same work.
        {
          double ours = reporter.FastestCpu("BM_HashToG2") + reporter.FastestCpu("BM_G2MulInG2");
          double theirs = anchor["sign"];
          std::printf("%-26s %9.1f us  blst %9.1f us  ratio %.2f %-8s (%s)\n", "G2 mul (+ hash)",
                      ours, theirs, ours / theirs, Within(ours / theirs),
                      "BM_HashToG2 + BM_G2MulInG2 vs blst sign, same work");
        }
        double pairing_ratio = reporter.FastestCpu("BM_PairingCheck2") / anchor["verify"];
        std::printf("pairing target (<= 3.00x): %.2fx %s\n", pairing_ratio,
                    pairing_ratio <= 3.0 ? "met" : "NOT met");
        std::printf("one pairing: %.1f us (reference)\n", reporter.FastestCpu("BM_Pairing"));
      });
}
