/*
 * Implements the points of the twist by handing addition and doubling to the shared Jacobian
 * formulas and building scalar multiplication on them. MakeAffine is the normal form that the
 * curve check and the printed text rely on. The group law leaves t out of account, so only some
 * operations set it.
 */
#include "platform/bn254/twist.h"

#include "platform/bn254/constants.h"
#include "platform/bn254/field_ops.h"
#include "platform/bn254/jacobian.h"

namespace corvex::bn254 {

const GfP2 kTwistB{
    {{0x38e7ecccd1dcff67ULL, 0x65f0b37d93ce0d3eULL, 0xd749d0dd22ac00aaULL, 0x0141b9ce4a688d4dULL}},
    {{0x3bf938e377b802a8ULL, 0x020b1b273633535dULL, 0x26b7edf049755260ULL, 0x2514c6324384a86dULL}}};

const TwistPoint kTwistGen{
    {{{0xafb4737da84c6140ULL, 0x6043dd5a5802d8c4ULL, 0x09e950fc52a02f86ULL, 0x14fef0833aea7b6bULL}},
     {{0x8e83b5d102bc2026ULL, 0xdceb1935497b0172ULL, 0xfbb8264797811adfULL,
       0x19573841af96503bULL}}},
    {{{0x64095b56c71856eeULL, 0xdc57f922327d3cbbULL, 0x55f935be33351076ULL, 0x0da4a0e693fd6482ULL}},
     {{0x619dfa9d886be9f6ULL, 0xfe7fd297f59e9b78ULL, 0xff9e1a62231b7dfeULL,
       0x28fd7eebae9e4206ULL}}},
    GfP2{GfP{}, kOne},
    GfP2{GfP{}, kOne},
};

void TwistPoint::SetInfinity() {
  x.SetZero();
  y.SetOne();
  z.SetZero();
  t.SetZero();
}

bool TwistPoint::IsOnCurve() {
  MakeAffine();
  if (IsInfinity()) return true;
  GfP2 y2, x3;
  y2.Square(y);
  x3.Square(x).Mul(x3, x).Add(x3, kTwistB);
  if (!(y2 == x3)) return false;
  // The twist has points outside the order-n subgroup, so the equation alone is not enough. This
  // works because Mul does not reduce k: with n reduced to 0, every point would pass.
  TwistPoint check;
  check.Mul(*this, Order);
  return check.IsInfinity();
}

void TwistPoint::Add(const TwistPoint& a, const TwistPoint& b) {
  jacobian::Add<GfP2Ops>(*this, a, b);
}

void TwistPoint::Double(const TwistPoint& a) { jacobian::Double<GfP2Ops>(*this, a); }

void TwistPoint::Mul(const TwistPoint& a, const mpz_class& k) {
  const mpz_class magnitude = abs(k);
  // The receiver may be a itself, so the base is copied before anything is written.
  const TwistPoint base = a;
  TwistPoint sum;  // all zero: the point at infinity
  // Starts one position above the top bit, where doubling infinity changes nothing. For k = 5 the
  // sum runs through 0, 1, 2, 5 times a; k = 0 adds nothing and stays at infinity.
  for (size_t i = mpz_sizeinbase(magnitude.get_mpz_t(), 2) + 1; i-- > 0;) {
    sum.Double(sum);
    if (mpz_tstbit(magnitude.get_mpz_t(), i)) sum.Add(sum, base);
  }
  if (k < 0) sum.Neg(sum);
  *this = sum;
}

void TwistPoint::MakeAffine() {
  if (z.IsOne()) return;
  if (IsInfinity()) {
    x.SetZero();
    y.SetOne();
    t.SetZero();
    return;
  }
  GfP2 w, w2;
  w.Invert(z);
  w2.Square(w);
  x.Mul(x, w2);
  // w2 goes from z^-2 to z^-3, so one inversion serves both coordinates.
  w2.Mul(w2, w);
  y.Mul(y, w2);
  z.SetOne();
  t.SetOne();
}

void TwistPoint::Neg(const TwistPoint& a) {
  x = a.x;
  y.Neg(a.y);
  z = a.z;
  // t no longer matches z^2 here; Miller recomputes it before its first line step.
  t.SetZero();
}

std::string TwistPoint::String() {
  MakeAffine();
  return "(" + GfP2Decode(x).String() + ", " + GfP2Decode(y).String() + ")";
}

}  // namespace corvex::bn254
