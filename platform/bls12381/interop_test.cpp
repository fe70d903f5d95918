// Generator encodings, scalar multiples and pairing values against @noble/curves: the
// endomorphism multiplications (constant time and public) at the scalars where their
// digit split turns over, and pairing products of 1, 2 and 100 terms through one shared
// Miller loop and final exponentiation.
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/bls12381/bls12381_test_util.h"
#include "platform/bls12381/encoding.h"
#include "platform/bls12381/pairing.h"
#include "platform/testkit/testkit.h"

namespace corvex::bls12381 {
namespace {

// ToBytes fills all 32 bytes, most significant first, so small scalars keep their leading zeros: 1
// is written as 63 zeros and a 1.
std::string ScalarHex(const Scalar& s) {
  std::array<uint8_t, 32> b;
  s.ToBytes(b);
  return corvex::testkit::BytesToHex(b);
}

// All 576 bytes of the Fp12 value, twelve Fp coefficients of 48 bytes each. Comparing this text
// with the peer's checks every coefficient and also their order.
std::string PairingHex(const Fp12& e) {
  std::array<uint8_t, 576> b;
  e.ToBytes(b);
  return corvex::testkit::BytesToHex(b);
}

// Each scalar pair (a, b) goes to the peer as one argument "a:b", and its answer must hold [a]G1,
// [b]G2 and their pairing at the same index.
TEST(Interop, MatchesNoble) {
  if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  testutil::Rng rng(30);
  std::vector<std::pair<Scalar, Scalar>> scalars;
  std::vector<std::string> args;
  // Small, random and r-1 scalars.
  Scalar one, rm1 = kGroupOrder;
  one.w[0] = 1;
  // The lowest word of r ends in 1, so the decrement needs no borrow from w[1].
  rm1.w[0] -= 1;
  scalars.push_back({one, rm1});
  for (int i = 0; i < 4; ++i) scalars.push_back({rng.RandomScalar(), rng.RandomScalar()});
  for (auto& [a, b] : scalars) args.push_back(ScalarHex(a) + ":" + ScalarHex(b));
  auto res = corvex::testkit::RunNode("bls12381_oracle.mjs", args);
  // The output is parsed as JSON only after a zero exit code; on failure it is shown as the
  // message instead.
  ASSERT_EQ(res.exit_code, 0) << res.output;
  auto doc = nlohmann::json::parse(res.output);

  EXPECT_EQ(corvex::testkit::BytesToHex(CompressG1(G1Generator())), doc["g1"]);
  EXPECT_EQ(corvex::testkit::BytesToHex(CompressG2(G2Generator())), doc["g2"]);
  EXPECT_EQ(PairingHex(Pairing(G1Generator(), G2Generator())), doc["pairing"]);
  // The loop below matches answers to scalars by index alone, so the counts must agree first.
  ASSERT_EQ(doc["cases"].size(), scalars.size());
  for (size_t i = 0; i < scalars.size(); ++i) {
    const auto& c = doc["cases"][i];
    G1 p = G1Generator().Mul(scalars[i].first);
    G2 q = G2Generator().Mul(scalars[i].second);
    EXPECT_EQ(corvex::testkit::BytesToHex(CompressG1(p)), c["g1"]) << i;
    EXPECT_EQ(corvex::testkit::BytesToHex(CompressG2(q)), c["g2"]) << i;
    EXPECT_EQ(PairingHex(Pairing(p, q)), c["pairing"]) << i;
  }
}

using testutil::ScalarFromMpz;
using testutil::ScalarToMpz;

// Around |x| the digits turn over: k = x - 1 splits into d0 = x - 1 with the rest zero, k = x into
// d0 = 0, d1 = 1. The values r, r + 1 and 2r - 1 reduce to 0, 1 and r - 1, and 2^256 - 1 lies
// above 2r, so it needs both subtractions of the reduction.
TEST(Interop, EndomorphismMultiplicationsAtEdgeScalarsMatchNoble) {
  if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  testutil::Rng rng(31);
  const mpz_class r("73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001", 16);
  const mpz_class x(std::to_string(kCurveXAbs));
  // The shifts by 128, 255 and 256 must run on an mpz_class, as they would overflow an int.
  const mpz_class one = 1;
  // Digits of the base-|x| split at zero and at their largest, the reduction modulo r
  // turning over, and the top of the 256-bit range.
  const std::vector<mpz_class> ks = {0,
                                     1,
                                     2,
                                     x - 1,
                                     x,
                                     x + 1,
                                     x * x - 1,
                                     x * x,
                                     x * x + 1,
                                     x * x * x - 1,
                                     x * x * x,
                                     x * x * x + x * x + x + 1,
                                     r - x * x * x,
                                     (one << 128) - 1,
                                     one << 128,
                                     r - 1,
                                     r,
                                     r + 1,
                                     2 * r - 1,
                                     (one << 255) + 1,
                                     (one << 256) - 1};
  // Each on the generators and on a second point [s]G.
  const Scalar s = rng.RandomScalar();
  std::vector<std::string> args;
  for (const mpz_class& k : ks) {
    const std::string kh = ScalarHex(ScalarFromMpz(k));
    // The last field is the multiplier of the base point: 01 keeps the generator, s gives [s]G.
    // Each k adds two arguments in this order, which the index 2 * i + b below relies on: k = x -
    // 1 at i = 3 has its answers at 6 and 7.
    args.push_back("mul:" + kh + ":01");
    args.push_back("mul:" + kh + ":" + ScalarHex(s));
  }
  auto res = corvex::testkit::RunNode("bls12381_oracle.mjs", args);
  ASSERT_EQ(res.exit_code, 0) << res.output;
  auto doc = nlohmann::json::parse(res.output);
  ASSERT_EQ(doc["muls"].size(), args.size());
  // These must be the same two base points, in the same order, as the ones the arguments describe.
  const G1 bases1[2] = {G1Generator(), G1Generator().Mul(s)};
  const G2 bases2[2] = {G2Generator(), G2Generator().Mul(s)};
  for (size_t i = 0; i < ks.size(); ++i) {
    const Scalar k = ScalarFromMpz(ks[i]);
    for (size_t b = 0; b < 2; ++b) {
      SCOPED_TRACE("k = " + ks[i].get_str(16) + (b ? " on [s]G" : " on G"));
      const auto& want = doc["muls"][2 * i + b];
      // Both multiplications are held to the same expected encoding. Comparing compressed points
      // makes the projective coordinates irrelevant, as the two routes may end with different z
      // for one point. For k = 0 and k = r the result is the identity.
      EXPECT_EQ(corvex::testkit::BytesToHex(CompressG1(MulInG1(bases1[b], k))), want["g1"]) << "constant-time G1";
      EXPECT_EQ(corvex::testkit::BytesToHex(CompressG1(MulPublicInG1(bases1[b], k))), want["g1"]) << "public G1";
      EXPECT_EQ(corvex::testkit::BytesToHex(CompressG2(MulInG2(bases2[b], k))), want["g2"]) << "constant-time G2";
      EXPECT_EQ(corvex::testkit::BytesToHex(CompressG2(MulPublicInG2(bases2[b], k))), want["g2"]) << "public G2";
    }
  }
}

// Terms travel as scalar pairs, so both sides build the same points from the generators. The
// Miller loop takes at most 8 terms at a time, so 100 terms also cover the multiplication of 13
// batch values.
TEST(Interop, PairingProductsOfOneTwoAndAHundredTermsMatchNoble) {
  if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  testutil::Rng rng(32);
  struct Product {
    std::string name;
    std::vector<std::pair<Scalar, Scalar>> terms;
    bool is_one = false;  // the terms cancel
  };
  auto random_terms = [&](size_t n) {
    std::vector<std::pair<Scalar, Scalar>> t;
    for (size_t i = 0; i < n; ++i) t.push_back({rng.RandomScalar(), rng.RandomScalar()});
    return t;
  };
  Scalar zero, one;
  one.w[0] = 1;
  std::vector<Product> products = {
      {"1 term", random_terms(1)}, {"2 terms", random_terms(2)}, {"100 terms", random_terms(100)}};
  // A verification's shape: e(a·G1, b·G2) · e(-G1, ab·G2) = 1, in two terms and with
  // identity terms among 100.
  {
    const mpz_class r("73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001", 16);
    const Scalar a = rng.RandomScalar(), b = rng.RandomScalar();
    // The product can reach about 510 bits while a Scalar holds 256, and exponents of the pairing
    // count only modulo r.
    const Scalar ab = ScalarFromMpz(ScalarToMpz(a) * ScalarToMpz(b) % r);
    // [r - 1]G1 equals -G1, which lets a negated point be sent as an ordinary scalar. The
    // exponents then add up to a·b + (r - 1)·ab, a multiple of r.
    const Scalar minus_one = ScalarFromMpz(r - 1);
    products.push_back({"2 terms cancelling", {{a, b}, {minus_one, ab}}, true});
    // 49 such pairs and two terms with an identity point.
    std::vector<std::pair<Scalar, Scalar>> many = {{zero, rng.RandomScalar()},
                                                   {rng.RandomScalar(), zero}};
    // 2 + 49 · 2 = 100 terms. The two identity terms come first, so the first batch of 8 runs with
    // only 6 live terms.
    for (int i = 0; i < 49; ++i) {
      const Scalar c = rng.RandomScalar(), d = rng.RandomScalar();
      many.push_back({c, d});
      many.push_back({minus_one, ScalarFromMpz(ScalarToMpz(c) * ScalarToMpz(d) % r)});
    }
    products.push_back({"100 terms with identities, cancelling", many, true});
  }
  std::vector<std::string> args;
  for (const auto& p : products) {
    // One argument per product, in the form "prod:a.b,a.b", with G1's scalar before the dot and
    // G2's after it.
    std::string arg = "prod:";
    for (size_t i = 0; i < p.terms.size(); ++i) {
      if (i) arg += ",";
      arg += ScalarHex(p.terms[i].first) + "." + ScalarHex(p.terms[i].second);
    }
    args.push_back(arg);
  }
  auto res = corvex::testkit::RunNode("bls12381_oracle.mjs", args);
  ASSERT_EQ(res.exit_code, 0) << res.output;
  auto doc = nlohmann::json::parse(res.output);
  ASSERT_EQ(doc["products"].size(), products.size());
  for (size_t i = 0; i < products.size(); ++i) {
    SCOPED_TRACE(products[i].name);
    std::vector<PairingTerm> terms;
    for (const auto& [a, b] : products[i].terms) {
      // A zero scalar yields an identity point here, which the Miller loop skips so that it
      // contributes a factor of 1.
      terms.push_back({G1Generator().Mul(a), G2Generator().Mul(b)});
    }
    // The full value is compared first, since the yes-or-no check below could not tell one wrong
    // value other than 1 from another.
    const Fp12 got = FinalExponentiation(MillerLoop(terms));
    EXPECT_EQ(PairingHex(got), doc["products"][i]);
    EXPECT_EQ(PairingProductIsOne(terms), products[i].is_one);
  }
  // With no terms the Miller loop returns one, and the final exponentiation leaves it at one.
  EXPECT_TRUE(PairingProductIsOne(std::vector<PairingTerm>{}));
}

}  // namespace
}  // namespace corvex::bls12381
