#include "platform/bls12381/pairing.h"

#include <array>

namespace corvex::bls12381 {
namespace {

// At most this many terms go through one loop at a time; longer products are split,
// which keeps the working state on the stack.
constexpr size_t kBatch = 8;

struct LoopState {
  Fp xp, yp;    // affine P
  Fp2 xq, yq;   // affine Q
  Fp2 X, Y, Z;  // the running multiple T of Q, projective
};

// T <- 2T; returns the tangent line at T evaluated at P as (a, b, c) for
// a + b·w^2 + c·w^3, scaled by factors in Fp2 that the final exponentiation removes.
void DoublingStep(LoopState& s, Fp2* a, Fp2* b, Fp2* c) {
  const Fp2& X = s.X;
  const Fp2& Y = s.Y;
  const Fp2& Z = s.Z;
  Fp2 xy = X * Y;
  Fp2 yy = Y.Square();
  Fp2 zz = Z.Square();
  Fp2 e = Times3B(zz);
  Fp2 f = e.Double() + e;
  Fp2 h = (Y + Z).Square() - yy - zz;  // 2YZ
  Fp2 xx = X.Square();
  *a = e - yy;
  *b = (xx.Double() + xx).MulByFp(s.xp);
  *c = -h.MulByFp(s.yp);
  Fp2 ee = e.Square();
  Fp2 nx = (xy * (yy - f)).Double();
  Fp2 ny = (yy + f).Square() - (ee.Double().Double().Double() + ee.Double().Double());
  Fp2 nz = (yy * h).Double().Double();
  s.X = nx;
  s.Y = ny;
  s.Z = nz;
}

// T <- T + Q; returns the line through T and Q evaluated at P, as DoublingStep does.
void AdditionStep(LoopState& s, Fp2* a, Fp2* b, Fp2* c) {
  Fp2 theta = s.Y - s.yq * s.Z;
  Fp2 lambda = s.X - s.xq * s.Z;
  *a = MulSubMul(theta, s.xq, lambda, s.yq);
  *b = -theta.MulByFp(s.xp);
  *c = lambda.MulByFp(s.yp);
  Fp2 cc = theta.Square();
  Fp2 dd = lambda.Square();
  Fp2 ee = lambda * dd;
  Fp2 ff = s.Z * cc;
  Fp2 gg = s.X * dd;
  Fp2 hh = ee + ff - gg.Double();
  Fp2 nx = lambda * hh;
  Fp2 ny = MulSubMul(theta, gg - hh, ee, s.Y);
  Fp2 nz = s.Z * ee;
  s.X = nx;
  s.Y = ny;
  s.Z = nz;
}

Fp12 MillerLoopBatch(std::span<const PairingTerm> terms) {
  std::array<LoopState, kBatch> st;
  std::array<const PairingTerm*, kBatch> used;
  size_t n = 0;
  for (const PairingTerm& t : terms) {
    if (t.p.IsIdentity() || t.q.IsIdentity()) continue;
    used[n++] = &t;
  }
  // Affine coordinates for all points with one inversion in Fp (Montgomery's trick):
  // the z of each P and the norm of the z of each Q, whose inverse gives Q's
  // 1/z = conj(z)/norm(z).
  std::array<Fp, 2 * kBatch> den, prefix;
  for (size_t i = 0; i < n; ++i) {
    const Fp2& zq = used[i]->q.z;
    den[2 * i] = used[i]->p.z;
    den[2 * i + 1] = zq.c0.Square() + zq.c1.Square();
  }
  Fp acc = Fp::One();
  for (size_t i = 0; i < 2 * n; ++i) {
    prefix[i] = acc;
    acc *= den[i];
  }
  Fp inv = acc.Inverse();
  for (size_t i = 2 * n; i-- > 0;) {
    Fp di = inv * prefix[i];  // 1/den[i]
    inv *= den[i];
    den[i] = di;
  }
  for (size_t i = 0; i < n; ++i) {
    LoopState& s = st[i];
    const PairingTerm& t = *used[i];
    s.xp = t.p.x * den[2 * i];
    s.yp = t.p.y * den[2 * i];
    Fp2 zqi = t.q.z.Conjugate().MulByFp(den[2 * i + 1]);
    s.xq = t.q.x * zqi;
    s.yq = t.q.y * zqi;
    s.X = s.xq;
    s.Y = s.yq;
    s.Z = Fp2::One();
  }
  Fp12 f = Fp12::One();
  if (n == 0) return f;
  Fp2 a, b, c;
  for (int bit = 62; bit >= 0; --bit) {
    if (bit != 62) f = f.Square();
    for (size_t i = 0; i < n; ++i) {
      DoublingStep(st[i], &a, &b, &c);
      f = f.MulByLine(a, b, c);
    }
    if ((kCurveXAbs >> bit) & 1) {
      for (size_t i = 0; i < n; ++i) {
        AdditionStep(st[i], &a, &b, &c);
        f = f.MulByLine(a, b, c);
      }
    }
  }
  // x is negative: the loop computed f for |x|; conjugation inverts it up to factors
  // the final exponentiation removes.
  return f.Conjugate();
}

// g^x for g in the cyclotomic subgroup, where inversion is conjugation. g^|x| is the
// product of g^(2^i) over the six set bits i of |x|: 63 compressed squarings, the six
// powers decompressed together, then five products. Where a power cannot be decompressed
// (a zero coefficient, which chance alone does not reach), square and multiply from the
// top bit of |x| down instead.
Fp12 PowX(const Fp12& g) {
  static_assert(
      kCurveXAbs >> 63 == 1 && (kCurveXAbs & 1) == 0 && __builtin_popcountll(kCurveXAbs) == 6,
      "the bits the compressed run takes its powers at");
  std::array<Fp12, 6> powers;
  size_t n = 0;
  Fp12 s = g;
  for (int bit = 1; bit < 64; ++bit) {
    s = s.CompressedSquare();
    if ((kCurveXAbs >> bit) & 1) powers[n++] = s;
  }
  if (Fp12::Decompress(powers)) {
    Fp12 r = powers[0];
    for (size_t i = 1; i < n; ++i) r *= powers[i];
    return r.Conjugate();
  }
  Fp12 r = g;
  for (int bit = 62; bit >= 0; --bit) {
    r = r.CyclotomicSquare();
    if ((kCurveXAbs >> bit) & 1) r *= g;
  }
  return r.Conjugate();
}

}  // namespace

Fp12 MillerLoop(std::span<const PairingTerm> terms) {
  Fp12 f = Fp12::One();
  for (size_t i = 0; i < terms.size(); i += kBatch) {
    f *= MillerLoopBatch(terms.subspan(i, std::min(kBatch, terms.size() - i)));
  }
  return f;
}

Fp12 FinalExponentiation(const Fp12& f) {
  // Easy part: f^((p^6 - 1)(p^2 + 1)), which lands in the cyclotomic subgroup.
  Fp12 t = f.Conjugate() * f.Inverse();
  t = t.Frobenius().Frobenius() * t;
  // Hard part, raised to the third power: 3·(p^4 - p^2 + 1)/r is
  //   (x - 1)^2·(x + p)·(x^2 + p^2 - 1) + 3,
  // cheaper than the exact quotient (which needs a power of (x - 1)/3). Cubing is a
  // fixed power prime to r, so the result is still a non-degenerate bilinear pairing;
  // it is the value the usual implementations of this curve agree on.
  Fp12 a = PowX(t) * t.Conjugate();
  a = PowX(a) * a.Conjugate();
  Fp12 c = PowX(a) * a.Frobenius();
  Fp12 d = PowX(PowX(c)) * c.Frobenius().Frobenius() * c.Conjugate();
  return d * t.CyclotomicSquare() * t;
}

Fp12 Pairing(const G1& p, const G2& q) {
  PairingTerm t{p, q};
  return FinalExponentiation(MillerLoop(std::span<const PairingTerm>(&t, 1)));
}

bool PairingProductIsOne(std::span<const PairingTerm> terms) {
  return FinalExponentiation(MillerLoop(terms)).IsOne();
}

}  // namespace corvex::bls12381
