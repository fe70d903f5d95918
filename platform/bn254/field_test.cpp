// The base field against GMP, and the tower against an independent polynomial model of
// GF(p^12).
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

#include "platform/bn254/bn254_test_util.h"
#include "platform/bn254/errors.h"

namespace corvex::bn254 {
namespace {

using testutil::FromMpz;
using testutil::ToMpz;
using testutil::ToPoly;

// Compares each primitive with GMP on neighbouring pairs of samples. The fixed ones come first so
// that edge pairs meet: one and p-1, for instance, add up to exactly p and must give 0.
TEST(GfP, PrimitivesMatchGmpAndBothProductsAgree) {
  testutil::Rng rng(1);
  const mpz_class r = mpz_class(1) << 256;
  std::vector<GfP> samples = {GfP{}, kOne, FromMpz(P - 1), FromMpz(1), FromMpz(2)};
  for (int i = 0; i < 300; ++i) samples.push_back(rng.RandomGfP());
  for (size_t i = 0; i + 1 < samples.size(); ++i) {
    const GfP& a = samples[i];
    const GfP& b = samples[i + 1];
    SCOPED_TRACE(i);
    mpz_class ma = ToMpz(a), mb = ToMpz(b);
    GfP c;
    GfpAdd(c, a, b);
    EXPECT_EQ(ToMpz(c), (ma + mb) % P);
    GfpSub(c, a, b);
    // GMP's % keeps the sign of the dividend, so a negative difference needs p added and a second
    // reduction: 0 - 1 gives -1, then p-1.
    EXPECT_EQ(ToMpz(c), ((ma - mb) % P + P) % P);
    GfpNeg(c, a);
    // The outer % matters for a = 0, where P - 0 is p itself and the expected result is 0.
    EXPECT_EQ(ToMpz(c), (P - ma) % P);
    GfpMul(c, a, b);
    EXPECT_EQ(ToMpz(c), ma * mb % P);
    // The products agree on the stored words too, and those are a·b·R^-1 of the words.
    // The assembly and the portable routines agree word for word.
    GfP x, y;
    // Where the assembly is built in, this sets it against the portable code; elsewhere GfpAdd
    // calls the same portable routine and the check is trivially true.
    gfp_detail::AddPortable(x, a, b);
    GfpAdd(y, a, b);
    EXPECT_EQ(x, y);
    gfp_detail::SubPortable(x, a, b);
    GfpSub(y, a, b);
    EXPECT_EQ(x, y);
    gfp_detail::NegPortable(x, a);
    GfpNeg(y, a);
    EXPECT_EQ(x, y);
    GfP plain;
    gfp_detail::MulPlain(plain, a, b);
    // MULX faults on a processor without BMI2, so the direct call has to stay behind the flag.
    if (kHasBmi2) {
      GfP bmi2;
      gfp_detail::MulBmi2(bmi2, a, b);
      EXPECT_EQ(plain, bmi2);
    }
    mpz_class wa, wb, wc;
    // Imports the raw words, least significant first (-1) and in native byte order, without
    // leaving Montgomery form as ToMpz would.
    mpz_import(wa.get_mpz_t(), 4, -1, 8, 0, 0, a.w.data());
    mpz_import(wb.get_mpz_t(), 4, -1, 8, 0, 0, b.w.data());
    mpz_import(wc.get_mpz_t(), 4, -1, 8, 0, 0, plain.w.data());
    mpz_class rinv;
    mpz_invert(rinv.get_mpz_t(), r.get_mpz_t(), P.get_mpz_t());
    // Checks the Montgomery product on the words themselves: the result is wa·wb·R^-1 mod p, with
    // R = 2^256 held in r.
    EXPECT_EQ(wc, wa * wb % P * rinv % P);
    // Receiver aliasing an operand.
    GfP d = a;
    // Receiver and both operands are one object here, so a routine that wrote a result word before
    // it had read all its inputs would fail.
    GfpMul(d, d, d);
    EXPECT_EQ(ToMpz(d), ma * ma % P);
    d = a;
    GfpSub(d, d, b);
    GfpAdd(d, d, b);
    // Comparing words is enough, because each value is fully reduced and so has one
    // representation.
    EXPECT_EQ(d, a);
    d.Invert(a);
    // Zero has no inverse and Invert gives 0 for it, so the product test applies only to the other
    // samples.
    if (ma != 0) {
      GfpMul(d, d, a);
      EXPECT_EQ(d, kOne);
    } else {
      EXPECT_EQ(d, GfP{});
    }
  }
}

// Pins the conversions at their edges: negative integers, sums and differences that land on zero,
// and the byte and text forms.
TEST(GfP, SmallValuesAndEncodings) {
  EXPECT_EQ(NewGFp(1), kOne);
  EXPECT_EQ(ToMpz(NewGFp(-1)), P - 1);
  EXPECT_EQ(ToMpz(NewGFp(-9)), P - 9);
  // The magnitude 2^63 does not fit int64_t, so this fails if NewGFp negates the signed value
  // instead of working on unsigned words.
  EXPECT_EQ(ToMpz(NewGFp(INT64_MIN)), P - (mpz_class(1) << 63));
  GfP z, pm1 = FromMpz(P - 1), c;
  GfpNeg(c, z);
  EXPECT_EQ(c, z) << "-0 must be 0, not p";
  GfpSub(c, pm1, pm1);
  EXPECT_EQ(c, z);
  // The sum is exactly p, the smallest value that still has to be reduced.
  GfpAdd(c, pm1, kOne);
  EXPECT_EQ(c, z);
  GfP two;
  // Marshal writes the stored words as they are, so the value is decoded first; the plain 2 then
  // lands in the last of the 32 big-endian bytes.
  MontDecode(two, NewGFp(2));
  std::array<uint8_t, 32> out;
  two.Marshal(out);
  std::array<uint8_t, 32> want{};
  want[31] = 2;
  EXPECT_EQ(out, want);
  EXPECT_EQ(z.String(), std::string(64, '0'));
  // String does not decode either: one prints as R mod p, top word first.
  EXPECT_EQ(kOne.String(), "0e0a77c19a07df2f666ea36f7879462c0a78eb28f5c70b3dd35d438dc58f0d9d");
}

// Runs the range check on both sides of p, including values that differ from p only in a middle
// word, and checks which of the two errors is reported.
TEST(GfP, UnmarshalRefusesValuesAtOrAboveP) {
  auto bytes_of = [](const mpz_class& v) {
    std::array<uint8_t, 32> b{};
    // GfP serves as a plain container of words here, so numbers at or above p reach the bytes
    // unreduced.
    Words w = testutil::WordsOf(v);
    GfP{w}.Marshal(b);
    return b;
  };
  struct Case {
    const char* name;
    mpz_class value;
    const Error* err;  // null: accepted
  } cases[] = {
      {"zero", 0, nullptr},
      {"p-1", P - 1, nullptr},
      {"p", P, &kErrCoordinateEqualsModulus},
      {"p+1", P + 1, &kErrCoordinateExceedsModulus},
      // Same top word as p, lower word below: accepted at the first smaller word.
      {"p - 2^64", P - (mpz_class(1) << 64), nullptr},
      {"p + 2^64", P + (mpz_class(1) << 64), &kErrCoordinateExceedsModulus},
      {"all ff", (mpz_class(1) << 256) - 1, &kErrCoordinateExceedsModulus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GfP e = NewGFp(12345);  // a previous value must not leak into the result
    Error err = e.Unmarshal(bytes_of(c.value));
    if (c.err) {
      EXPECT_EQ(err, *c.err) << err.message();
    } else {
      EXPECT_TRUE(err.ok()) << err.message();
    }
    // Holds for refused inputs too: Unmarshal keeps the number it read, and it stores plain words
    // without encoding them.
    EXPECT_EQ(e.w, testutil::WordsOf(c.value));
  }
  EXPECT_EQ(kErrCoordinateEqualsModulus.message(), "bn256: coordinate equals modulus");
  EXPECT_EQ(kErrCoordinateExceedsModulus.message(), "bn256: coordinate exceeds modulus");
}

// Each binary operation of the tower, lifted into GF(p^12), against the model.
TEST(Tower, OperationsMatchThePolynomialModel) {
  testutil::Rng rng(2);
  using testutil::FromGfP2;
  using testutil::FromGfP6;
  using testutil::PolyMul;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    GfP2 a2 = rng.RandomGfP2(), b2 = rng.RandomGfP2();
    GfP6 a6 = rng.RandomGfP6(), b6 = rng.RandomGfP6();
    GfP12 a = rng.RandomGfP12(), b = rng.RandomGfP12();
    GfP2 r2;
    // The tower operations return their receiver, so a result can be lifted into the model in the
    // same expression.
    EXPECT_EQ(ToPoly(FromGfP2(r2.Mul(a2, b2))),
              PolyMul(ToPoly(FromGfP2(a2)), ToPoly(FromGfP2(b2))));
    EXPECT_EQ(ToPoly(FromGfP2(r2.Square(a2))), PolyMul(ToPoly(FromGfP2(a2)), ToPoly(FromGfP2(a2))));
    GfP6 r6;
    EXPECT_EQ(ToPoly(FromGfP6(r6.Mul(a6, b6))),
              PolyMul(ToPoly(FromGfP6(a6)), ToPoly(FromGfP6(b6))));
    EXPECT_EQ(ToPoly(FromGfP6(r6.Square(a6))), PolyMul(ToPoly(FromGfP6(a6)), ToPoly(FromGfP6(a6))));
    EXPECT_EQ(ToPoly(FromGfP6(r6.MulScalar(a6, b2))),
              PolyMul(ToPoly(FromGfP6(a6)), ToPoly(FromGfP2(b2))));
    GfP12 r;
    EXPECT_EQ(ToPoly(r.Mul(a, b)), PolyMul(ToPoly(a), ToPoly(b)));
    EXPECT_EQ(ToPoly(r.Square(a)), PolyMul(ToPoly(a), ToPoly(a)));
    EXPECT_EQ(ToPoly(r.MulScalar(a, b6)), PolyMul(ToPoly(a), ToPoly(FromGfP6(b6))));
    // Aliased receivers give the same as fresh ones.
    GfP12 c = a;
    // The receiver is also the left operand, so the product must not overwrite coefficients that
    // it still needs.
    c.Mul(c, b);
    EXPECT_EQ(c, r.Mul(a, b));
    c = a;
    c.Square(c);
    EXPECT_EQ(c, r.Square(a));
    GfP6 c6 = a6;
    c6.Mul(c6, c6);
    EXPECT_EQ(c6, r6.Square(a6));
    // Inverses in every field.
    GfP2 i2;
    // Invert returns i2, which is then receiver and left operand of Mul. A zero sample would fail
    // here, since its inverse is zero.
    EXPECT_TRUE(i2.Invert(a2).Mul(i2, a2).IsOne());
    GfP6 i6;
    EXPECT_TRUE(i6.Invert(a6).Mul(i6, a6).IsOne());
    GfP12 i12;
    EXPECT_TRUE(i12.Invert(a).Mul(i12, a).IsOne());
  }
  GfP2 z2;
  GfP6 z6;
  GfP12 z12;
  // Inverting zero gives zero in all three fields, as in GF(p).
  EXPECT_TRUE(z2.Invert(GfP2{}).IsZero());
  EXPECT_TRUE(z6.Invert(GfP6{}).IsZero());
  EXPECT_TRUE(z12.Invert(GfP12{}).IsZero());
}

// Checks the Frobenius maps, which use precomputed constants, against real exponentiation by p in
// the model.
TEST(Tower, FrobeniusIsThePowerP) {
  testutil::Rng rng(3);
  GfP12 a = rng.RandomGfP12(), r;
  auto ap = testutil::PolyPow(ToPoly(a), P);
  EXPECT_EQ(ToPoly(r.Frobenius(a)), ap);
  auto ap2 = testutil::PolyPow(ap, P);
  EXPECT_EQ(ToPoly(r.FrobeniusP2(a)), ap2);
  // Two more p-th powers take a^(p^2) to a^(p^4).
  EXPECT_EQ(ToPoly(r.FrobeniusP4(a)), testutil::PolyPow(testutil::PolyPow(ap2, P), P));
  // The GF(p^6) maps on their own, and the orders of the maps.
  GfP6 a6 = rng.RandomGfP6(), r6;
  auto a6p = testutil::PolyPow(ToPoly(testutil::FromGfP6(a6)), P);
  EXPECT_EQ(ToPoly(testutil::FromGfP6(r6.Frobenius(a6))), a6p);
  GfP12 f = a, f2 = a;
  // x^(p^12) = x in GF(p^12), so twelve applications of the p map, or six of the p^2 map, must
  // return to the start.
  for (int i = 0; i < 12; ++i) f.Frobenius(f);
  for (int i = 0; i < 6; ++i) f2.FrobeniusP2(f2);
  EXPECT_EQ(f, a);
  EXPECT_EQ(f2, a);
  EXPECT_EQ(r.Frobenius(a).Frobenius(r), GfP12{}.FrobeniusP2(a));
  EXPECT_EQ(r.Conjugate(a).Conjugate(r), a);
  // ap2 is a^(p^2); raising it to p^4 gives the exponent p^6.
  EXPECT_EQ(ToPoly(r.Conjugate(a)), testutil::PolyPow(ap2, P * P * P * P));  // a^(p^6)
}

TEST(Tower, ExpSpecialElementsAndText) {
  testutil::Rng rng(4);
  GfP12 a = rng.RandomGfP12(), r;
  // The empty product: exponent 0 must give one, not the base or zero.
  EXPECT_TRUE(r.Exp(a, 0).IsOne());
  EXPECT_EQ(r.Exp(a, 1), a);
  mpz_class e = rng.Below(P);
  EXPECT_EQ(ToPoly(r.Exp(a, e)), testutil::PolyPow(ToPoly(a), e));

  GfP2 one2, xi;
  one2.SetOne();
  xi.MulXi(one2);
  // ξ = i + 9, and the coefficient of i comes first, hence 1 before 9.
  EXPECT_EQ(xi, (GfP2{NewGFp(1), NewGFp(9)}));
  EXPECT_TRUE(one2.IsOne());
  EXPECT_FALSE((GfP2{GfP{}, GfP{{1, 0, 0, 0}}}).IsOne()) << "the word 1 is not one";
  GfP6 one6, tau;
  one6.SetOne();
  tau.MulTau(one6);
  // One times τ puts the 1 in the middle coefficient, which fixes the order of the GfP6 members.
  EXPECT_EQ(tau, (GfP6{GfP2{}, one2, GfP2{}}));
  // ξ^((p^2-1)/3) is a primitive cube root of unity and the ^(2p^2-2)/3 constant its square.
  GfP c3;
  GfpMul(c3, kXiToPSquaredMinus1Over3, kXiToPSquaredMinus1Over3);
  EXPECT_EQ(c3, kXiTo2PSquaredMinus2Over3);
  // c3 already holds the square, so this product is the cube and must be one.
  GfpMul(c3, c3, kXiToPSquaredMinus1Over3);
  EXPECT_EQ(c3, kOne);

  GfP12 one;
  one.SetOne();
  const std::string z = std::string(64, '0');
  const std::string o = kOne.String();
  const std::string zero2 = "(" + z + ", " + z + ")";
  const std::string zero6 = "(" + zero2 + ", " + zero2 + ", " + zero2 + ")";
  // Only the last constant term is non-zero. The two GF(p^6) halves are joined by a comma without
  // a space, unlike the inner parts.
  EXPECT_EQ(one.String(), "(" + zero6 + ",(" + zero2 + ", " + zero2 + ", (" + z + ", " + o + ")))");
}

}  // namespace
}  // namespace corvex::bn254
