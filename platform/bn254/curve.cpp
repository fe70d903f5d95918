/*
 * Carries out the G1 group law in Jacobian coordinates, passing addition and doubling to the
 * shared jacobian templates through GfPOps. Mul builds on both and shortens its loop with the
 * lattice digits. Inversion is costly, so it waits until MakeAffine, which IsOnCurve and String
 * call first.
 */
#include "platform/bn254/curve.h"

#include "platform/bn254/constants.h"
#include "platform/bn254/field_ops.h"
#include "platform/bn254/jacobian.h"
#include "platform/bn254/lattice.h"

namespace corvex::bn254 {

const GfP kCurveB = NewGFp(3);
const CurvePoint kCurveGen{NewGFp(1), NewGFp(2), NewGFp(1), NewGFp(1)};

void CurvePoint::SetInfinity() {
  x = GfP{};
  y = kOne;
  z = GfP{};
  t = GfP{};
}

bool CurvePoint::IsOnCurve() {
  MakeAffine();
  // Must precede the equation: canonical infinity (0, 1) would fail it, as 1 is not 3.
  if (IsInfinity()) return true;
  GfP y2, x3;
  GfpMul(y2, y, y);
  GfpMul(x3, x, x);
  GfpMul(x3, x3, x);
  GfpAdd(x3, x3, kCurveB);
  return y2 == x3;
}

void CurvePoint::Add(const CurvePoint& a, const CurvePoint& b) {
  jacobian::Add<GfPOps>(*this, a, b);
}

void CurvePoint::Double(const CurvePoint& a) { jacobian::Double<GfPOps>(*this, a); }

void CurvePoint::Mul(const CurvePoint& a, const mpz_class& k) {
  // table[1] = a, table[2] = φ(a) = λ·a, table[3] = a + φ(a); digit bit 0 takes a, bit 1
  // takes φ(a).
  CurvePoint table[4];
  table[1] = a;
  table[2] = a;
  // Scaling x by a cube root of unity leaves x^3 unchanged, so the point stays on the curve
  // without touching y or z.
  GfpMul(table[2].x, a.x, kXiTo2PSquaredMinus2Over3);
  table[3].Add(table[1], table[2]);

  const std::vector<uint8_t> digits = kCurveLattice.Multi(k);
  CurvePoint sum;
  sum.SetInfinity();
  // Highest digit first. The total is kept in sum, so a may be the receiver.
  for (size_t i = digits.size(); i-- > 0;) {
    sum.Double(sum);
    if (digits[i] != 0) sum.Add(sum, table[digits[i]]);
  }
  *this = sum;
}

void CurvePoint::MakeAffine() {
  if (z == kOne) return;
  if (IsInfinity()) {
    x = GfP{};
    y = kOne;
    t = GfP{};
    return;
  }
  GfP w, w2;
  w.Invert(z);
  GfpMul(w2, w, w);
  GfpMul(x, x, w2);
  // w2 goes from z^-2 to z^-3 here, so x has to be scaled first.
  GfpMul(w2, w2, w);
  GfpMul(y, y, w2);
  z = kOne;
  t = kOne;
}

void CurvePoint::Neg(const CurvePoint& a) {
  x = a.x;
  GfpNeg(y, a.y);
  z = a.z;
  t = GfP{};
}

std::string CurvePoint::String() {
  MakeAffine();
  GfP px, py;
  MontDecode(px, x);
  MontDecode(py, y);
  return "(" + px.String() + ", " + py.String() + ")";
}

}  // namespace corvex::bn254
