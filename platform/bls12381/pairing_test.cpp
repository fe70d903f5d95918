#include "platform/bls12381/pairing.h"

#include <gtest/gtest.h>

#include "platform/bls12381/bls12381_test_util.h"

namespace corvex::bls12381 {
namespace {

// The product a·b of two scalars below 2^127, so that it stays below r.
Scalar Small(testutil::Rng& rng) {
  Scalar s;
  s.w[0] = rng.Word();
  s.w[1] = rng.Word() >> 1;
  return s;
}

Scalar Product(const Scalar& a, const Scalar& b) {
  mpz_class ma = 0, mb = 0;
  for (int i = 1; i >= 0; --i) {
    ma = (ma << 64) + mpz_class(std::to_string(a.w[i]));
    mb = (mb << 64) + mpz_class(std::to_string(b.w[i]));
  }
  mpz_class m = ma * mb;
  Scalar s;
  for (int i = 0; i < 4; ++i) {
    s.w[i] = std::stoull(mpz_class(m & ((mpz_class(1) << 64) - 1)).get_str(16), nullptr, 16);
    m >>= 64;
  }
  return s;
}

TEST(Pairing, BilinearAndNonDegenerate) {
  testutil::Rng rng(20);
  G1 g1 = G1Generator();
  G2 g2 = G2Generator();
  Fp12 e = Pairing(g1, g2);
  EXPECT_FALSE(e.IsOne());
  // e^r = 1: the value lies in the order-r subgroup.
  EXPECT_TRUE(e.Pow(kGroupOrder.w, true).IsOne());
  EXPECT_EQ(e.Pow(kGroupOrder.w, false), Fp12::One());
  for (int i = 0; i < 3; ++i) {
    Scalar a = Small(rng), b = Small(rng);
    Fp12 eab = Pairing(g1.Mul(a), g2.Mul(b));
    EXPECT_EQ(eab, e.Pow(Product(a, b).w, true));
    EXPECT_EQ(eab, Pairing(g1.Mul(Product(a, b)), g2));
    EXPECT_EQ(eab, Pairing(g1, g2.Mul(Product(a, b))));
  }
  // Additive in each argument.
  G1 p = g1.Mul(rng.RandomScalar()), p2 = g1.Mul(rng.RandomScalar());
  G2 q = g2.Mul(rng.RandomScalar()), q2 = g2.Mul(rng.RandomScalar());
  EXPECT_EQ(Pairing(p + p2, q), Pairing(p, q) * Pairing(p2, q));
  EXPECT_EQ(Pairing(p, q + q2), Pairing(p, q) * Pairing(p, q2));
  // The identity in either place gives one.
  EXPECT_TRUE(Pairing(G1::Identity(), q).IsOne());
  EXPECT_TRUE(Pairing(p, G2::Identity()).IsOne());
}

TEST(Pairing, ProductCheck) {
  testutil::Rng rng(21);
  G1 g1 = G1Generator();
  G2 g2 = G2Generator();
  Scalar k = rng.RandomScalar();
  // e(k·g1, g2)·e(-g1, k·g2) = 1, and not for a different multiple.
  std::vector<PairingTerm> ok = {{g1.Mul(k), g2}, {-g1, g2.Mul(k)}};
  EXPECT_TRUE(PairingProductIsOne(ok));
  std::vector<PairingTerm> bad = {{g1.Mul(k), g2}, {-g1, g2.Mul(k) + g2}};
  EXPECT_FALSE(PairingProductIsOne(bad));
  // More terms than one batch of the loop: twenty pairs that cancel in twos.
  std::vector<PairingTerm> many;
  for (int i = 0; i < 10; ++i) {
    Scalar s = rng.RandomScalar();
    many.push_back({g1.Mul(s), g2});
    many.push_back({g1, -g2.Mul(s)});
  }
  EXPECT_TRUE(PairingProductIsOne(many));
  many.back().q = many.back().q.Double();
  EXPECT_FALSE(PairingProductIsOne(many));
  EXPECT_TRUE(PairingProductIsOne({}));
}

}  // namespace
}  // namespace corvex::bls12381
