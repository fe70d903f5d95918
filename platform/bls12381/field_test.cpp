#include <gtest/gtest.h>

#include "platform/bls12381/bls12381_test_util.h"
#include "platform/bls12381/tower.h"

namespace corvex::bls12381 {
namespace {

using testutil::FromMpz;
using testutil::Modulus;
using testutil::ToMpz;

TEST(Fp, AgreesWithGmp) {
  testutil::Rng rng(1);
  mpz_class p = Modulus();
  // The edges of the range as well as random values.
  std::vector<Fp> values = {Fp::Zero(), Fp::One(), -Fp::One(), FromMpz(p - 2),
                            FromMpz((p - 1) / 2)};
  for (int i = 0; i < 40; ++i) values.push_back(rng.RandomFp());
  for (const Fp& a : values) {
    for (const Fp& b : {values[2], values[4], values[7], rng.RandomFp()}) {
      mpz_class ma = ToMpz(a), mb = ToMpz(b);
      EXPECT_EQ(ToMpz(a + b), (ma + mb) % p);
      EXPECT_EQ(ToMpz(a - b), ((ma - mb) % p + p) % p);
      EXPECT_EQ(ToMpz(a * b), (ma * mb) % p);
    }
    if (!a.IsZero()) EXPECT_EQ(a * a.Inverse(), Fp::One());
    auto root = a.Square().Sqrt();
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->Square(), a.Square());
    EXPECT_TRUE(a.Square().IsSquare());
  }
  // -1 is not a square (p = 3 mod 4).
  EXPECT_FALSE((-Fp::One()).Sqrt().has_value());
  EXPECT_EQ(Fp::Zero().Inverse(), Fp::Zero());
}

TEST(Fp, BytesAreCanonical) {
  mpz_class p = Modulus();
  std::array<uint8_t, 48> b{};
  Fp a = FromMpz(p - 1);
  a.ToBytes(b);
  auto back = Fp::FromBytes(b);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, a);
  // p itself and anything above is refused.
  b[47] += 1;  // p - 1 + 1 = p (the low byte of p - 1 is 0xaa)
  EXPECT_FALSE(Fp::FromBytes(b).has_value());
  b.fill(0xff);
  EXPECT_FALSE(Fp::FromBytes(b).has_value());
  // Wide reduction: 2^511 + 5 mod p.
  std::array<uint8_t, 64> w{};
  w[0] = 0x80;
  w[63] = 5;
  mpz_class expect = ((mpz_class(1) << 511) + 5) % p;
  EXPECT_EQ(ToMpz(Fp::FromWideBytes(w)), expect);
}

TEST(Fp2, FieldLaws) {
  testutil::Rng rng(2);
  for (int i = 0; i < 30; ++i) {
    Fp2 a = rng.RandomFp2(), b = rng.RandomFp2(), c = rng.RandomFp2();
    EXPECT_EQ(a * (b + c), a * b + a * c);
    EXPECT_EQ(a.Square(), a * a);
    EXPECT_EQ(a * a.Inverse(), Fp2::One());
    EXPECT_EQ(a.MulByXi(), (a * Fp2{Fp::One(), Fp::One()}));
    auto root = a.Square().Sqrt();
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->Square(), a.Square());
    // Exactly one of a and xi·a^2 is a square... xi is not a square, so xi·a^2 is not.
    EXPECT_FALSE(a.Square().MulByXi().Sqrt().has_value());
    EXPECT_FALSE(a.Square().MulByXi().IsSquare());
  }
  // u^2 = -1.
  Fp2 u{Fp::Zero(), Fp::One()};
  EXPECT_EQ(u.Square(), -Fp2::One());
  EXPECT_EQ(u.Sqrt()->Square(), u);
}

TEST(Fp12, TowerLaws) {
  testutil::Rng rng(3);
  mpz_class p = Modulus();
  std::vector<uint64_t> pw;  // p as words, for Frobenius = x^p
  for (mpz_class t = p; t > 0; t >>= 64)
    pw.push_back(std::stoull(mpz_class(t & ((mpz_class(1) << 64) - 1)).get_str(16), nullptr, 16));
  for (int i = 0; i < 4; ++i) {
    Fp6 x = rng.RandomFp6(), y = rng.RandomFp6();
    EXPECT_EQ(x.Square(), x * x);
    EXPECT_EQ(x * x.Inverse(), Fp6::One());
    Fp2 b0 = rng.RandomFp2(), b1 = rng.RandomFp2();
    EXPECT_EQ(x.MulBy01(b0, b1), (x * Fp6{b0, b1, Fp2::Zero()}));
    EXPECT_EQ(x.MulBy1(b1), (x * Fp6{Fp2::Zero(), b1, Fp2::Zero()}));
    EXPECT_EQ(x.MulByV(), (x * Fp6{Fp2::Zero(), Fp2::One(), Fp2::Zero()}));
    (void)y;

    Fp12 a = rng.RandomFp12(), b = rng.RandomFp12();
    EXPECT_EQ(a.Square(), a * a);
    EXPECT_EQ(a * a.Inverse(), Fp12::One());
    EXPECT_EQ((a * b).Frobenius(), a.Frobenius() * b.Frobenius());
    EXPECT_EQ(a.Frobenius(), a.Pow(pw, false));
    Fp2 la = rng.RandomFp2(), lb = rng.RandomFp2(), lc = rng.RandomFp2();
    Fp12 line{Fp6{la, lb, Fp2::Zero()}, Fp6{Fp2::Zero(), lc, Fp2::Zero()}};
    EXPECT_EQ(a.MulByLine(la, lb, lc), a * line);
    // a^((p^6 - 1)(p^2 + 1)) is in the cyclotomic subgroup, where the cheaper squaring holds.
    Fp12 g = a.Conjugate() * a.Inverse();
    g = g.Frobenius().Frobenius() * g;
    EXPECT_EQ(g.CyclotomicSquare(), g.Square());
    EXPECT_EQ(g * g.Conjugate(), Fp12::One());
  }
}

}  // namespace
}  // namespace corvex::bls12381
