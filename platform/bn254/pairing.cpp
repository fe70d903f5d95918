/*
 * Decides pairing equations by multiplying the Miller values of all finite pairs and raising the
 * product once to the final exponent. Miller walks the digit table from the top, and each line
 * function both moves the running point and returns a line value, which MulLine folds into the
 * accumulator. The running point must carry t = z^2 from one step to the next.
 */
#include "platform/bn254/pairing.h"

#include "platform/bn254/constants.h"

namespace corvex::bn254 {

const int8_t kSixuPlus2NAF[65] = {0,  0,  0, 1,  0, 1, 0, -1, 0,  0, 1,  -1, 0, 0, 1, 0, 0,
                                  1,  1,  0, -1, 0, 0, 1, 0,  -1, 0, 0,  0,  0, 1, 1, 1, 0,
                                  0,  -1, 0, 0,  1, 0, 0, 0,  0,  0, -1, 0,  0, 1, 1, 0, 0,
                                  -1, 0,  0, 0,  1, 1, 0, -1, 0,  0, 1,  0,  1, 1};

// The line comes out multiplied by 2·out.z·r.t, which avoids a division; this factor lies in
// GF(p^2), so the final exponentiation turns it into one. The new point is built in a local and
// stored last, because the line still reads r.
LineValue LineFunctionDouble(const TwistPoint& r, const CurvePoint& q, TwistPoint& r_out) {
  GfP2 A, B, C, D, E, G, t;
  A.Square(r.x);
  B.Square(r.y);
  C.Square(B);

  D.Add(r.x, B).Square(D).Sub(D, A).Sub(D, C);
  D.Add(D, D);
  E.Add(A, A).Add(E, A);
  G.Square(E);

  TwistPoint out;
  t.Add(D, D);
  out.x.Sub(G, t);
  out.z.Add(r.y, r.z).Square(out.z).Sub(out.z, B).Sub(out.z, r.t);
  t.Add(C, C).Add(t, t).Add(t, t);
  out.y.Sub(D, out.x).Mul(out.y, E).Sub(out.y, t);
  out.t.Square(out.z);

  LineValue l;
  l.b.Mul(E, r.t).Add(l.b, l.b).Neg(l.b).MulScalar(l.b, q.x);
  t.Add(B, B).Add(t, t);
  l.a.Add(r.x, E).Square(l.a).Sub(l.a, A).Sub(l.a, G).Sub(l.a, t);
  l.c.Mul(out.z, r.t).Add(l.c, l.c).MulScalar(l.c, q.y);
  r_out = out;
  return l;
}

LineValue LineFunctionAdd(const TwistPoint& r, const TwistPoint& p, const CurvePoint& q,
                          const GfP2& r2, TwistPoint& r_out) {
  GfP2 B, D, H, I, E, J, L1, V, t;
  B.Mul(p.x, r.t);
  D.Add(p.y, r.z).Square(D).Sub(D, r2).Sub(D, r.t).Mul(D, r.t);
  // H is zero when r and p share the affine x. The formulas do not cover that case: out.z =
  // 2·r.z·H would become 0.
  H.Sub(B, r.x);
  I.Square(H);
  E.Add(I, I).Add(E, E);
  J.Mul(H, E);
  L1.Sub(D, r.y).Sub(L1, r.y);
  V.Mul(r.x, E);

  TwistPoint out;
  out.x.Square(L1).Sub(out.x, J).Sub(out.x, V).Sub(out.x, V);
  out.z.Add(r.z, H).Square(out.z).Sub(out.z, r.t).Sub(out.z, I);
  t.Sub(V, out.x).Mul(t, L1);
  GfP2 t2;
  t2.Mul(r.y, J).Add(t2, t2);
  out.y.Sub(t, t2);
  out.t.Square(out.z);

  LineValue l;
  GfP2 s;
  s.Add(p.y, out.z).Square(s).Sub(s, r2).Sub(s, out.t);
  l.a.Mul(L1, p.x).Add(l.a, l.a).Sub(l.a, s);
  l.c.MulScalar(out.z, q.y).Add(l.c, l.c);
  l.b.Neg(L1).MulScalar(l.b, q.x).Add(l.b, l.b);
  r_out = out;
  return l;
}

void MulLine(GfP12& ret, const GfP2& a, const GfP2& b, const GfP2& c) {
  GfP6 a2{GfP2{}, a, b};
  a2.Mul(a2, ret.x);
  GfP6 t3;
  t3.MulScalar(ret.y, c);
  GfP6 t2{GfP2{}, a, GfP2{}};
  t2.z.Add(b, c);
  // Karatsuba step: (x + y)(a·τ + b + c) less the two products already in a2 and t3 leaves x·c +
  // y·(a·τ + b). It needs the old ret.y, so ret.x is written first; ret.y is then rebuilt from a2
  // and t3 alone.
  ret.x.Add(ret.x, ret.y).Mul(ret.x, t2).Sub(ret.x, a2).Sub(ret.x, t3);
  ret.y.MulTau(a2).Add(ret.y, t3);
}

GfP12 Miller(const TwistPoint& q, const CurvePoint& p) {
  GfP12 ret;
  ret.SetOne();
  TwistPoint qa = q;
  qa.MakeAffine();
  // The line functions read z^2 from t, and MakeAffine leaves t alone when z is already
  // one: a negated point (t = 0) with z = 1 would otherwise start the loop wrong.
  qa.t.Square(qa.z);
  CurvePoint pa = p;
  pa.MakeAffine();
  TwistPoint minus_qa;
  minus_qa.Neg(qa);
  // Starting at qa accounts for the top digit, index 64, which is 1. The loop therefore handles
  // digits 63 down to 0.
  TwistPoint r = qa;
  GfP2 r2;
  // One square serves both qa and minus_qa, whose y differ only in sign.
  r2.Square(qa.y);

  TwistPoint r_out;
  for (int i = 64; i > 0; --i) {
    LineValue l = LineFunctionDouble(r, pa, r_out);
    // In the first round ret is still one, so squaring it would change nothing.
    if (i != 64) ret.Square(ret);
    MulLine(ret, l.a, l.b, l.c);
    r = r_out;
    switch (kSixuPlus2NAF[i - 1]) {
      case 1:
        l = LineFunctionAdd(r, qa, pa, r2, r_out);
        break;
      case -1:
        l = LineFunctionAdd(r, minus_qa, pa, r2, r_out);
        break;
      default:
        // Continues the for loop, so a zero digit skips the second MulLine.
        continue;
    }
    MulLine(ret, l.a, l.b, l.c);
    r = r_out;
  }

  // Q1 = π(qa), the p-power Frobenius carried to the twist, and minusQ2 = -π^2(qa)
  // (y left as it is makes it the negative).
  TwistPoint q1;
  q1.x.Conjugate(qa.x).Mul(q1.x, kXiToPMinus1Over3);
  q1.y.Conjugate(qa.y).Mul(q1.y, kXiToPMinus1Over2);
  q1.z.SetOne();
  q1.t.SetOne();
  TwistPoint minus_q2;
  minus_q2.x.MulScalar(qa.x, kXiToPSquaredMinus1Over3);
  minus_q2.y = qa.y;
  minus_q2.z.SetOne();
  minus_q2.t.SetOne();

  r2.Square(q1.y);
  LineValue l = LineFunctionAdd(r, q1, pa, r2, r_out);
  MulLine(ret, l.a, l.b, l.c);
  r = r_out;

  r2.Square(minus_q2.y);
  l = LineFunctionAdd(r, minus_q2, pa, r2, r_out);
  // The point from this last step is not needed, only its line.
  MulLine(ret, l.a, l.b, l.c);
  return ret;
}

GfP12 FinalExponentiation(const GfP12& in) {
  // Easy part: in^(p^6 - 1), then to the power p^2 + 1.
  GfP12 t1, inv, t;
  t1.Conjugate(in);
  inv.Invert(in);
  t1.Mul(t1, inv);
  t.FrobeniusP2(t1);
  t1.Mul(t1, t);

  // Hard part.
  GfP12 fp, fp2, fp3;
  fp.Frobenius(t1);
  fp2.FrobeniusP2(t1);
  fp3.Frobenius(fp2);

  GfP12 fu, fu2, fu3;
  fu.Exp(t1, kU);
  fu2.Exp(fu, kU);
  fu3.Exp(fu2, kU);

  GfP12 y3, fu2p, fu3p, y2;
  y3.Frobenius(fu);
  fu2p.Frobenius(fu2);
  fu3p.Frobenius(fu3);
  y2.FrobeniusP2(fu2);

  GfP12 y0;
  y0.Mul(fp, fp2).Mul(y0, fp3);

  GfP12 y1, y4, y5, y6;
  // After the easy part the conjugate equals the inverse, so the negative powers below cost no
  // inversion.
  y1.Conjugate(t1);
  y5.Conjugate(fu2);
  y3.Conjugate(y3);
  y4.Mul(fu, fu2p).Conjugate(y4);
  y6.Mul(fu3, fu3p).Conjugate(y6);

  // The chain computes y0 · y1^2 · y2^6 · y3^12 · y4^18 · y5^30 · y6^36. From here t1 is reused as
  // scratch, so everything derived from the easy part's result must be ready by now.
  GfP12 t0;
  t0.Square(y6).Mul(t0, y4).Mul(t0, y5);
  t1.Mul(y3, y5).Mul(t1, t0);
  t0.Mul(t0, y2);
  t1.Square(t1).Mul(t1, t0).Square(t1);
  t0.Mul(t1, y1);
  t1.Mul(t1, y0);
  t0.Square(t0).Mul(t0, t1);
  return t0;
}

bool PairingCheck(std::span<const G1> a, std::span<const G2> b) {
  // Every index of a reads b: a shorter b cannot be paired and is refused.
  if (b.size() < a.size()) return false;
  GfP12 acc;
  acc.SetOne();
  for (size_t i = 0; i < a.size(); ++i) {
    // Such a pair contributes the factor one, and Miller could not bring its point to z = 1.
    if (a[i].point().IsInfinity() || b[i].point().IsInfinity()) continue;
    acc.Mul(acc, Miller(b[i].point(), a[i].point()));
  }
  return FinalExponentiation(acc).IsOne();
}

}  // namespace corvex::bn254
