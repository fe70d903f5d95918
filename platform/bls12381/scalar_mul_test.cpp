// The endomorphism multiplications (constant time and public) against the plain
// fixed-window multiplication over all 256 bits, on edge scalars and seeded random ones.
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/bls12381/bls12381_test_util.h"
#include "platform/bls12381/curve.h"

namespace corvex::bls12381 {
namespace {

// Scalars where the split into base-|x| digits or the reduction modulo r turns over:
// digits at zero and at their largest, multiples of r and the top of the 256-bit range.
std::vector<std::pair<std::string, Scalar>> EdgeScalars() {
  const mpz_class r("73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001", 16);
  const mpz_class x(std::to_string(kCurveXAbs));
  const mpz_class two = 2;
  auto pow2 = [](unsigned long e) { return mpz_class(1) << e; };
  const std::vector<std::pair<std::string, mpz_class>> values = {
      {"0", 0},
      {"1", 1},
      {"2", 2},
      {"15", 15},
      {"16", 16},
      {"|x| - 1", x - 1},
      {"|x|", x},
      {"|x| + 1", x + 1},
      {"x^2 - 1", x * x - 1},
      {"x^2", x * x},
      {"x^2 + 1", x * x + 1},
      {"|x|^3 - 1", x * x * x - 1},
      {"|x|^3", x * x * x},
      {"2^128 - 1", pow2(128) - 1},
      {"2^128", pow2(128)},
      {"r - 1", r - 1},
      {"r", r},
      {"r + 1", r + 1},
      {"2r - 1", two * r - 1},
      {"2r", two * r},
      {"2^254", pow2(254)},
      {"2^255 - 1", pow2(255) - 1},
      {"2^255", pow2(255)},
      {"2^255 + 1", pow2(255) + 1},
      {"2^256 - 1", pow2(256) - 1},
  };
  std::vector<std::pair<std::string, Scalar>> out;
  for (const auto& [name, v] : values) out.push_back({name, testutil::ScalarFromMpz(v)});
  return out;
}

template <typename P>
struct Group {
  const char* name;
  P generator;
  P (*secret)(const P&, const Scalar&);
  P (*pub)(const P&, const Scalar&);
};

const Group<G1> kG1{"G1", G1Generator(), MulInG1, MulPublicInG1};
const Group<G2> kG2{"G2", G2Generator(), MulInG2, MulPublicInG2};

template <typename P>
void CheckEdges(const Group<P>& g, testutil::Rng& rng) {
  SCOPED_TRACE(g.name);
  const std::vector<P> points = {g.generator, g.generator.Mul(rng.RandomScalar()), P::Identity()};
  for (const auto& [name, k] : EdgeScalars()) {
    SCOPED_TRACE("k = " + name);
    for (size_t i = 0; i < points.size(); ++i) {
      SCOPED_TRACE("point " + std::to_string(i));
      const P want = points[i].Mul(k);
      EXPECT_EQ(g.secret(points[i], k), want);
      EXPECT_EQ(g.pub(points[i], k), want);
      EXPECT_EQ(points[i].MulPublic(k.w), want) << "plain public path";
    }
  }
}

template <typename P>
void CheckRandom(const Group<P>& g, testutil::Rng& rng, int count) {
  SCOPED_TRACE(g.name);
  P p = g.generator;
  for (int i = 0; i < count; ++i) {
    if (i % 64 == 1) p = g.generator.Mul(rng.RandomScalar());
    // Half below 2^254 (below r), half over all 256 bits (reduced first).
    Scalar k = rng.RandomScalar();
    if (i % 2) k.w[3] = rng.Word();
    const P want = p.Mul(k);
    ASSERT_EQ(g.secret(p, k), want) << "constant-time path, case " << i;
    ASSERT_EQ(g.pub(p, k), want) << "public path, case " << i;
  }
}

TEST(ScalarMul, EdgeScalarsAgreeWithPlainMultiplication) {
  testutil::Rng rng(40);
  CheckEdges(kG1, rng);
  CheckEdges(kG2, rng);
}

TEST(ScalarMul, RandomScalarsAgreeWithPlainMultiplication) {
  testutil::Rng rng(41);
  CheckRandom(kG1, rng, 2000);
  CheckRandom(kG2, rng, 1000);
}

TEST(ScalarMul, EndomorphismsActAsTheirEigenvalues) {
  // sigma is [-x^2] and psi is [x] on the groups (x negative): what the splits rely on.
  testutil::Rng rng(42);
  const Scalar k = rng.RandomScalar();
  const G1 p1 = G1Generator().Mul(k);
  const G2 p2 = G2Generator().Mul(k);
  const std::array<uint64_t, 1> x_abs = {kCurveXAbs};
  EXPECT_EQ(Sigma(p1), -p1.MulPublic(x_abs).MulPublic(x_abs));
  EXPECT_EQ(Psi(p2), -p2.MulPublic(x_abs));
}

}  // namespace
}  // namespace corvex::bls12381
