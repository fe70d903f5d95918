#include "platform/bls12381/curve.h"

#include <gtest/gtest.h>

#include "platform/bls12381/test_util.h"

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
