#include "platform/bls12381/curve.h"

#include <gtest/gtest.h>

#include "platform/bls12381/bls12381_test_util.h"

namespace corvex::bls12381 {
namespace {

template <typename P>
bool InSubgroupByOrder(const P& p) {
  return p.MulPublic(kGroupOrder.w).IsIdentity();
}

// The group law, the same for both groups.
template <typename P>
void CheckGroupLaw(const P& g, testutil::Rng& rng) {
  ASSERT_TRUE(g.IsOnCurve());
  P id = P::Identity();
  EXPECT_TRUE(id.IsOnCurve());
  EXPECT_EQ(g + id, g);
  EXPECT_EQ(id + g, g);
  EXPECT_TRUE((g - g).IsIdentity());
  EXPECT_EQ(g + g, g.Double());
  EXPECT_TRUE(id.Double().IsIdentity());
  EXPECT_TRUE(InSubgroupByOrder(g));
  for (int i = 0; i < 4; ++i) {
    Scalar a = rng.RandomScalar(), b = rng.RandomScalar();
    P pa = g.Mul(a), pb = g.Mul(b);
    EXPECT_TRUE(pa.IsOnCurve());
    EXPECT_EQ(pa, g.MulPublic(a.w));
    EXPECT_EQ(pa + pb, pb + pa);
    EXPECT_EQ((pa + pb) + g, pa + (pb + g));
    EXPECT_EQ((pa + pb).Double(), pa.Double() + pb.Double());
    // Small multiples against repeated addition.
    P sum = id;
    for (uint64_t k = 0; k < 17; ++k) {
      Scalar s;
      s.w[0] = k;
      EXPECT_EQ(pa.Mul(s), sum) << k;
      sum += pa;
    }
  }
  Scalar zero;
  EXPECT_TRUE(g.Mul(zero).IsIdentity());
  // [r - 1]g = -g.
  Scalar rm1 = kGroupOrder;
  rm1.w[0] -= 1;
  EXPECT_EQ(g.Mul(rm1), -g);
}

TEST(Curve, GroupLawG1) {
  testutil::Rng rng(10);
  CheckGroupLaw(G1Generator(), rng);
}

TEST(Curve, GroupLawG2) {
  testutil::Rng rng(11);
  CheckGroupLaw(G2Generator(), rng);
}

TEST(Curve, SubgroupChecksRejectPointsOffTheSubgroup) {
  testutil::Rng rng(12);
  for (int i = 0; i < 6; ++i) {
    G1 p1 = rng.RandomCurvePointG1();
    G2 p2 = rng.RandomCurvePointG2();
    ASSERT_TRUE(p1.IsOnCurve());
    ASSERT_TRUE(p2.IsOnCurve());
    EXPECT_FALSE(InSubgroup(p1));
    EXPECT_FALSE(InSubgroup(p2));
    EXPECT_EQ(InSubgroup(p2), InSubgroupByOrder(p2));
    // Multiplying by the cofactor brings them in.
    G1 q1 = p1.MulPublic(std::array<uint64_t, 2>{0x8c00aaab0000aaabULL, 0x396c8c005555e156ULL});
    EXPECT_TRUE(InSubgroup(q1));
    EXPECT_TRUE(InSubgroupByOrder(q1));
    G2 q2 = ClearCofactor(p2);
    EXPECT_TRUE(InSubgroupByOrder(q2));
    EXPECT_TRUE(InSubgroup(q2));
    // The fast map equals multiplication by the effective cofactor.
    static constexpr std::array<uint64_t, 10> kHEff = {
        0xe8020005aaa95551ULL, 0x59894c0adebbf6b4ULL, 0xe954cbc06689f6a3ULL, 0x2ec0ec69d7477c1aULL,
        0x6d82bf015d1212b0ULL, 0x329c2f178731db95ULL, 0x9986ff031508ffe1ULL, 0x88e2a8e9145ad768ULL,
        0x584c6a0ea91b3528ULL, 0x0bc69f08f2ee75b3ULL};
    EXPECT_EQ(q2, p2.MulPublic(kHEff));
  }
  // A G1 point plus a point of small order is never taken for a G1 point. The cofactor is
  // h = 3·11^2·10177^2·859267^2·52437899^2, and the multipliers r·h/l (l = 3, 11^2, 10177^2,
  // 859267^2, 52437899^2; the parts of order l^2 are not cyclic) map a curve point to a point
  // of order dividing 3 or the prime.
  static constexpr std::array<std::array<uint64_t, 6>, 5> kToOrderL = {{
      {0xd955555555558e39ULL, 0x0a395554e5c6aaaaULL, 0xcd104635a790520cULL, 0xcc27c3d6fbd7063fULL,
       0x190937e76bc3e447ULL, 0x08ab05f8bdd54cdeULL},  // 3
      {0xff0a941963702343ULL, 0x461258dc05b269c8ULL, 0xe11e05f8de12635bULL, 0xe98ebcebf11641bdULL,
       0x85e8f4b11c0f6f71ULL, 0x0037046124713073ULL},  // 11^2
      {0x3a24a99528dca02bULL, 0x34a3754bcaa7f489ULL, 0x01355fc141ebb629ULL, 0x6108ec4349c3ed61ULL,
       0x428bdeec60fd2e92ULL, 0x00000004365bf803ULL},  // 10177^2
      {0x5b8e0c186760b113ULL, 0x99f9c8df3382e955ULL, 0x9972d05a4b963f83ULL, 0x51940e20533818e4ULL,
       0x14f9a9bfc6a1d68eULL, 0x000000000026b97eULL},  // 859267^2
      {0x85f4e51b4a558443ULL, 0x2109579598622c3fULL, 0xf3bb074193d88072ULL, 0x2ea79eb7aa6cc575ULL,
       0x7289d2f199a7fe44ULL, 0x00000000000002a9ULL},  // 52437899^2
  }};
  int small_order = 0;
  for (int i = 0; i < 4; ++i) {
    G1 p = rng.RandomCurvePointG1();
    G1 q = G1Generator().Mul(rng.RandomScalar());
    ASSERT_TRUE(InSubgroup(q));
    for (const auto& m : kToOrderL) {
      G1 t = p.MulPublic(m);
      if (t.IsIdentity()) continue;
      ++small_order;
      EXPECT_FALSE(InSubgroup(t));
      EXPECT_FALSE(InSubgroup(q + t));
      EXPECT_FALSE(InSubgroupByOrder(q + t));
    }
  }
  EXPECT_GE(small_order, 16);  // of 20; a miss has odds of one in l

  // psi acts on G2 as multiplication by p (reduced modulo r).
  G2 g = G2Generator();
  EXPECT_TRUE(InSubgroup(g));
  static constexpr std::array<uint64_t, 4> kPModR = {0x2dfefffeffff0001ULL, 0x53bda402fffe5bfeULL,
                                                     0x3339d80809a1d805ULL, 0x73eda753299d7d48ULL};
  G2 h = g.Mul(rng.RandomScalar());
  EXPECT_EQ(Psi(h), h.MulPublic(kPModR));
  // The psi-split multiplication agrees with the plain one, up to r - 1.
  Scalar rm1 = kGroupOrder;
  rm1.w[0] -= 1;
  Scalar small;
  small.w[0] = 5;
  for (const Scalar& k : {rng.RandomScalar(), rng.RandomScalar(), rm1, small, Scalar{}}) {
    EXPECT_EQ(MulInG2(h, k), h.Mul(k));
  }
  // The curve test refuses a point off the curve.
  G1 bad = G1::FromAffine(Fp::FromUint(1), Fp::FromUint(1));
  EXPECT_FALSE(bad.IsOnCurve());
}

}  // namespace
}  // namespace corvex::bls12381
