/*
 * Does GF(p^2) arithmetic on pairs of GfP values held in Montgomery form, using i^2 = -1 to fold
 * products back into two halves. The methods are built from the GfpAdd, GfpSub, GfpNeg and GfpMul
 * primitives, and GfP2Decode takes a value out of Montgomery form.
 */
#include "platform/bn254/gfp2.h"

#include "platform/bn254/constants.h"

namespace corvex::bn254 {

GfP2& GfP2::SetZero() {
  x = GfP{};
  y = GfP{};
  return *this;
}

GfP2& GfP2::SetOne() {
  x = GfP{};
  y = kOne;
  return *this;
}

bool GfP2::IsZero() const { return x == GfP{} && y == GfP{}; }
bool GfP2::IsOne() const { return x == GfP{} && y == kOne; }

GfP2& GfP2::Conjugate(const GfP2& a) {
  y = a.y;
  GfpNeg(x, a.x);
  return *this;
}

GfP2& GfP2::Neg(const GfP2& a) {
  GfpNeg(x, a.x);
  GfpNeg(y, a.y);
  return *this;
}

GfP2& GfP2::Add(const GfP2& a, const GfP2& b) {
  GfpAdd(x, a.x, b.x);
  GfpAdd(y, a.y, b.y);
  return *this;
}

GfP2& GfP2::Sub(const GfP2& a, const GfP2& b) {
  GfpSub(x, a.x, b.x);
  GfpSub(y, a.y, b.y);
  return *this;
}

GfP2& GfP2::Mul(const GfP2& a, const GfP2& b) {
  GfP tx, t, ty;
  GfpMul(tx, a.x, b.y);
  GfpMul(t, b.x, a.y);
  GfpAdd(tx, tx, t);
  GfpMul(ty, a.y, b.y);
  GfpMul(t, a.x, b.x);
  GfpSub(y, ty, t);
  // tx was held back because a.x and b.x were still needed for the constant term.
  x = tx;
  return *this;
}

GfP2& GfP2::MulScalar(const GfP2& a, const GfP& b) {
  GfpMul(x, a.x, b);
  GfpMul(y, a.y, b);
  return *this;
}

GfP2& GfP2::MulXi(const GfP2& a) {
  // (x·i + y)(i + 9) = (9x + y)·i + (9y - x); 9v = ((v + v) doubled, doubled) + v.
  GfP tx, ty;
  // With x = 1 and y = 2 the halves come out as 9·1 + 2 = 11 and 9·2 - 1 = 17.
  GfpAdd(tx, a.x, a.x);
  GfpAdd(tx, tx, tx);
  GfpAdd(tx, tx, tx);
  GfpAdd(tx, tx, a.x);
  GfpAdd(tx, tx, a.y);
  GfpAdd(ty, a.y, a.y);
  GfpAdd(ty, ty, ty);
  GfpAdd(ty, ty, ty);
  GfpAdd(ty, ty, a.y);
  GfpSub(ty, ty, a.x);
  x = tx;
  y = ty;
  return *this;
}

GfP2& GfP2::Square(const GfP2& a) {
  // (x·i + y)^2 = 2xy·i + (y - x)(y + x).
  GfP tx, ty, s;
  GfpSub(tx, a.y, a.x);
  GfpAdd(ty, a.x, a.y);
  GfpMul(ty, tx, ty);
  GfpAdd(s, a.x, a.x);
  GfpMul(tx, s, a.y);
  x = tx;
  y = ty;
  return *this;
}

GfP2& GfP2::Invert(const GfP2& a) {
  GfP t1, t2;
  GfpMul(t1, a.x, a.x);
  GfpMul(t2, a.y, a.y);
  // 1/(x·i + y) = (-x·i + y)/(x^2 + y^2). The norm is zero just for a = 0, since -1 has no square
  // root mod p.
  GfpAdd(t1, t1, t2);
  GfP inv;
  inv.Invert(t1);
  GfpNeg(t1, a.x);
  GfpMul(x, t1, inv);
  GfpMul(y, a.y, inv);
  return *this;
}

std::string GfP2::String() const { return "(" + x.String() + ", " + y.String() + ")"; }

GfP2 GfP2Decode(const GfP2& a) {
  GfP2 out;
  // The halves become plain numbers, so multiplying them with GfpMul would bring in a stray factor
  // 2^-256.
  MontDecode(out.x, a.x);
  MontDecode(out.y, a.y);
  return out;
}

}  // namespace corvex::bn254
