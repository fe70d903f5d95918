/*
 * Does GF(p^12) arithmetic on pairs of GfP6 halves. Negation, addition and subtraction treat each
 * half alone, while Mul and Square fold ω^2 back into the constant half with MulTau. Exp is a
 * chain of Square and Mul, and Invert comes down to one GfP6 inversion. A result that would
 * overwrite a half still to be read waits in a temporary.
 */
#include "platform/bn254/gfp12.h"

#include "platform/bn254/constants.h"

namespace corvex::bn254 {

GfP12& GfP12::SetZero() {
  x.SetZero();
  y.SetZero();
  return *this;
}

GfP12& GfP12::SetOne() {
  x.SetZero();
  y.SetOne();
  return *this;
}

bool GfP12::IsZero() const { return x.IsZero() && y.IsZero(); }
bool GfP12::IsOne() const { return x.IsZero() && y.IsOne(); }

GfP12& GfP12::Neg(const GfP12& a) {
  x.Neg(a.x);
  y.Neg(a.y);
  return *this;
}

GfP12& GfP12::Add(const GfP12& a, const GfP12& b) {
  x.Add(a.x, b.x);
  y.Add(a.y, b.y);
  return *this;
}

GfP12& GfP12::Sub(const GfP12& a, const GfP12& b) {
  x.Sub(a.x, b.x);
  y.Sub(a.y, b.y);
  return *this;
}

GfP12& GfP12::Conjugate(const GfP12& a) {
  x.Neg(a.x);
  y = a.y;
  return *this;
}

GfP12& GfP12::Frobenius(const GfP12& a) {
  // ω^6 = ξ, so ω^p = ω·ξ^((p-1)/6), and that factor goes on the ω half.
  x.Frobenius(a.x).MulScalar(x, kXiToPMinus1Over6);
  y.Frobenius(a.y);
  return *this;
}

GfP12& GfP12::FrobeniusP2(const GfP12& a) {
  x.FrobeniusP2(a.x).MulGFP(x, kXiToPSquaredMinus1Over6);
  y.FrobeniusP2(a.y);
  return *this;
}

GfP12& GfP12::FrobeniusP4(const GfP12& a) {
  // Applying the p^2 map twice squares its GF(p) factor, so the exponent (p^2-1)/6 becomes
  // (p^2-1)/3.
  x.FrobeniusP4(a.x).MulGFP(x, kXiToPSquaredMinus1Over3);
  y.FrobeniusP4(a.y);
  return *this;
}

GfP12& GfP12::Mul(const GfP12& a, const GfP12& b) {
  // (ax·ω + ay)(bx·ω + by) = (ax·by + bx·ay)·ω + (ay·by + τ·ax·bx), since ω^2 = τ.
  GfP6 tx, t, ty;
  tx.Mul(a.x, b.y);
  t.Mul(b.x, a.y);
  tx.Add(tx, t);
  ty.Mul(a.y, b.y);
  t.Mul(a.x, b.x).MulTau(t);
  y.Add(ty, t);
  x = tx;
  return *this;
}

GfP12& GfP12::MulScalar(const GfP12& a, const GfP6& b) {
  x.Mul(a.x, b);
  y.Mul(a.y, b);
  return *this;
}

GfP12& GfP12::Exp(const GfP12& a, const mpz_class& power) {
  GfP12 sum, t;
  sum.SetOne();
  if (power <= 0) return *this = sum;
  const GfP12 base = a;
  // Power 5 (binary 101) takes sum through a, a^2 and a^4·a = a^5.
  for (size_t i = mpz_sizeinbase(power.get_mpz_t(), 2); i-- > 0;) {
    t.Square(sum);
    if (mpz_tstbit(power.get_mpz_t(), i)) {
      sum.Mul(t, base);
    } else {
      sum = t;
    }
  }
  return *this = sum;
}

GfP12& GfP12::Square(const GfP12& a) {
  // (x·ω + y)^2 = 2xy·ω + (x + y)(τx + y) - xy - τxy.
  GfP6 v0, t, ty;
  v0.Mul(a.x, a.y);
  t.MulTau(a.x).Add(t, a.y);
  ty.Add(a.x, a.y).Mul(ty, t).Sub(ty, v0);
  t.MulTau(v0);
  ty.Sub(ty, t);
  // a.x has had its last use, so x can be written even when a is the receiver.
  x.Add(v0, v0);
  y = ty;
  return *this;
}

GfP12& GfP12::Invert(const GfP12& a) {
  // 1/(x·ω + y) = (-x·ω + y)/(y^2 - τx^2), the norm lying in GF(p^6).
  GfP6 t1, t2;
  t1.Square(a.x).MulTau(t1);
  t2.Square(a.y);
  t1.Sub(t2, t1).Invert(t1);
  x.Neg(a.x);
  y = a.y;
  MulScalar(*this, t1);
  return *this;
}

std::string GfP12::String() const { return "(" + x.String() + "," + y.String() + ")"; }

}  // namespace corvex::bn254
