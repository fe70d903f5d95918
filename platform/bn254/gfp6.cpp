/*
 * Does GF(p^6) arithmetic on three GfP2 coefficients, with τ^3 = ξ bringing higher powers back
 * through MulXi. Mul and Square work out their three results in temporaries and store them at the
 * end, so an operand may be the receiver. Invert shares a single GfP2 inversion among the three
 * coefficients.
 */
#include "platform/bn254/gfp6.h"

#include "platform/bn254/constants.h"

namespace corvex::bn254 {

GfP6& GfP6::SetZero() {
  x.SetZero();
  y.SetZero();
  z.SetZero();
  return *this;
}

GfP6& GfP6::SetOne() {
  x.SetZero();
  y.SetZero();
  z.SetOne();
  return *this;
}

bool GfP6::IsZero() const { return x.IsZero() && y.IsZero() && z.IsZero(); }
bool GfP6::IsOne() const { return x.IsZero() && y.IsZero() && z.IsOne(); }

GfP6& GfP6::Neg(const GfP6& a) {
  x.Neg(a.x);
  y.Neg(a.y);
  z.Neg(a.z);
  return *this;
}

GfP6& GfP6::Add(const GfP6& a, const GfP6& b) {
  x.Add(a.x, b.x);
  y.Add(a.y, b.y);
  z.Add(a.z, b.z);
  return *this;
}

GfP6& GfP6::Sub(const GfP6& a, const GfP6& b) {
  x.Sub(a.x, b.x);
  y.Sub(a.y, b.y);
  z.Sub(a.z, b.z);
  return *this;
}

GfP6& GfP6::Frobenius(const GfP6& a) {
  // Conjugation is the p-th power on GF(p^2), and τ^p = τ·ξ^((p-1)/3); the τ^2 coefficient takes
  // the square of that factor.
  x.Conjugate(a.x).Mul(x, kXiTo2PMinus2Over3);
  y.Conjugate(a.y).Mul(y, kXiToPMinus1Over3);
  z.Conjugate(a.z);
  return *this;
}

GfP6& GfP6::FrobeniusP2(const GfP6& a) {
  // The p^2 power leaves GF(p^2) coefficients unchanged, so no conjugation is needed, and both
  // factors lie in GF(p).
  x.MulScalar(a.x, kXiTo2PSquaredMinus2Over3);
  y.MulScalar(a.y, kXiToPSquaredMinus1Over3);
  z = a.z;
  return *this;
}

GfP6& GfP6::FrobeniusP4(const GfP6& a) {
  // The p^2 factor of τ is a cube root of one, so squaring it swaps the two constants of
  // FrobeniusP2.
  x.MulScalar(a.x, kXiToPSquaredMinus1Over3);
  y.MulScalar(a.y, kXiTo2PSquaredMinus2Over3);
  z = a.z;
  return *this;
}

GfP6& GfP6::Mul(const GfP6& a, const GfP6& b) {
  // Karatsuba over the three coefficients: six products instead of nine.
  GfP2 m0, m1, m2, s, t, tz, ty, tx;
  m0.Mul(a.z, b.z);
  m1.Mul(a.y, b.y);
  m2.Mul(a.x, b.x);

  s.Add(a.x, a.y);
  t.Add(b.x, b.y);
  // (ax + ay)(bx + by) - m1 - m2 leaves ax·by + ay·bx, the τ^3 coefficient, which ξ turns into a
  // constant term.
  tz.Mul(s, t).Sub(tz, m1).Sub(tz, m2).MulXi(tz).Add(tz, m0);

  s.Add(a.y, a.z);
  t.Add(b.y, b.z);
  ty.Mul(s, t).Sub(ty, m0).Sub(ty, m1);
  t.MulXi(m2);
  ty.Add(ty, t);

  s.Add(a.x, a.z);
  t.Add(b.x, b.z);
  tx.Mul(s, t).Sub(tx, m0).Add(tx, m1).Sub(tx, m2);

  x = tx;
  y = ty;
  z = tz;
  return *this;
}

GfP6& GfP6::MulScalar(const GfP6& a, const GfP2& b) {
  x.Mul(a.x, b);
  y.Mul(a.y, b);
  z.Mul(a.z, b);
  return *this;
}

GfP6& GfP6::MulGFP(const GfP6& a, const GfP& b) {
  x.MulScalar(a.x, b);
  y.MulScalar(a.y, b);
  z.MulScalar(a.z, b);
  return *this;
}

GfP6& GfP6::MulTau(const GfP6& a) {
  GfP2 tz;
  tz.MulXi(a.x);
  // The shift runs from x down, with ξ·a.x already saved, so that a may be the receiver.
  x = a.y;
  y = a.z;
  z = tz;
  return *this;
}

GfP6& GfP6::Square(const GfP6& a) {
  GfP2 m0, m1, m2, s, tz, ty, tx;
  m0.Square(a.z);
  m1.Square(a.y);
  m2.Square(a.x);

  s.Add(a.x, a.y);
  // Squares replace the products of Mul: (ax + ay)^2 - m1 - m2 = 2·ax·ay.
  tz.Square(s).Sub(tz, m1).Sub(tz, m2).MulXi(tz).Add(tz, m0);

  s.Add(a.y, a.z);
  ty.Square(s).Sub(ty, m0).Sub(ty, m1);
  s.MulXi(m2);
  ty.Add(ty, s);

  s.Add(a.x, a.z);
  tx.Square(s).Sub(tx, m0).Add(tx, m1).Sub(tx, m2);

  x = tx;
  y = ty;
  z = tz;
  return *this;
}

GfP6& GfP6::Invert(const GfP6& a) {
  // a^-1 = (C·τ^2 + B·τ + A) / F with A = z^2 - ξxy, B = ξx^2 - yz, C = y^2 - xz and
  // the norm F = ξCy + Az + ξBx, which lies in GF(p^2).
  GfP2 t1, A, B, C, F;
  A.Square(a.z);
  t1.Mul(a.x, a.y).MulXi(t1);
  A.Sub(A, t1);

  B.Square(a.x).MulXi(B);
  t1.Mul(a.y, a.z);
  B.Sub(B, t1);

  C.Square(a.y);
  t1.Mul(a.x, a.z);
  C.Sub(C, t1);

  F.Mul(C, a.y).MulXi(F);
  t1.Mul(A, a.z);
  F.Add(F, t1);
  t1.Mul(B, a.x).MulXi(t1);
  F.Add(F, t1);

  // For a = 0 the norm is 0 and so is its inverse, which makes all three coefficients 0.
  F.Invert(F);
  x.Mul(C, F);
  y.Mul(B, F);
  z.Mul(A, F);
  return *this;
}

std::string GfP6::String() const {
  return "(" + x.String() + ", " + y.String() + ", " + z.String() + ")";
}

}  // namespace corvex::bn254
