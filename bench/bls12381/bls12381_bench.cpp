// BLS12-381 next to the native library that @chainsafe/blst ships, timed in the same run
// through tests/interop/bls12381_blst_anchor.mjs.
//
// Our rows and the anchor run in alternating rounds (ours, theirs, ours, ...; five each),
// and each side's figure is its fastest round, so that a burst of load on a shared
// machine weighs on both alike and does not decide the result.
//
// Every ratio compares the same work on both sides (the anchor exposes only
// signature-level calls, so our rows for the steps it combines are summed):
//   sign                    vs  sign = hash to G2 + G2 mul                 target <= 1.0
//   verify                  vs  verify = hash + two Miller loops + final   target <= 1.0
//                                exponentiation on decoded points
//   fast aggregate verify   vs  the same after adding 100 decoded keys     target <= 1.0
//   G1 mul                  vs  secret key -> public key                   target <= 1.5
//   hash + G2 mul           vs  sign                                       target <= 1.5
//   hash + two-term pairing vs  verify                                     target <= 1.5,
//                                                        and the pairing's own goal <= 3.0
// The other rows (plain and public multiplications, the steps of hashing, one pairing,
// decompression, the field product) have no anchor and are shown for reference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "bench/common/target.h"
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
          anchor.clear();  // every target below then reads "not measured"
        }
        struct Row {
          const char* what;  // the target line's label
          double ours;
          const char* theirs;
          double target;  // at most this ratio
          const char* note;
        };
        auto fastest = [&](const char* row) { return reporter.FastestCpu(row); };
        // The signature calls are held to blst itself; the curve rows to the earlier goal of
        // 1.5 times it. Every row does the same work on both sides: the anchor's sign is hash
        // to G2 plus one G2 multiplication, and its verify hashes too, so our rows for those
        // steps are summed.
        const Row rows[] = {
            {"sign / blst sign", fastest("BM_Sign"), "sign", 1.0, "same work"},
            {"verify / blst verify", fastest("BM_Verify"), "verify", 1.0, "same work"},
            {"fast aggregate verify 100 / blst", fastest("BM_FastAggregateVerify100"),
             "fast_aggregate_verify_100", 1.0, "same work"},
            {"G1 mul / blst secret->public key", fastest("BM_G1Mul"), "g1_mul", 1.5, "same work"},
            {"hash + G2 mul / blst sign", fastest("BM_HashToG2") + fastest("BM_G2MulInG2"), "sign",
             1.5, "BM_HashToG2 + BM_G2MulInG2, same work"},
            {"hash + 2-term pairing / blst verify",
             fastest("BM_HashToG2") + fastest("BM_PairingCheck2"), "verify", 1.5,
             "BM_HashToG2 + BM_PairingCheck2, same work"},
        };
        std::printf(
            "\nratio = our processor time / blst's processor time (fastest of %d alternating "
            "rounds each), same machine, same run\n",
            kRounds);
        for (const Row& r : rows) {
          double theirs = anchor[r.theirs];
          std::printf("%-36s %9.1f us  blst %9.1f us  (%s)\n", r.what, r.ours, theirs, r.note);
        }
        for (const Row& r : rows) {
          corvex::bench::PrintTarget(r.what, r.ours / anchor[r.theirs],
                                     corvex::bench::AtMost(r.target));
        }
        // The pairing's own goal: the two-term check (with the hash, as blst's verify has
        // it) within three times blst's verify.
        corvex::bench::PrintTarget(
            "pairing goal: hash + pairing / blst verify",
            (fastest("BM_HashToG2") + fastest("BM_PairingCheck2")) / anchor["verify"],
            corvex::bench::AtMost(3.0));
        std::printf("one pairing: %.1f us (reference)\n", reporter.FastestCpu("BM_Pairing"));
      });
}
