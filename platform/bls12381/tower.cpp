#include "platform/bls12381/tower.h"

namespace corvex::bls12381 {

Fp6 operator*(const Fp6& a, const Fp6& b) {
  // Karatsuba with the six products left at twelve words until the three coefficients
  // are formed: three reductions in place of six.
  Fp2Wide t0, t1, t2, x, y;
  MulWide(a.c0, b.c0, &t0);
  MulWide(a.c1, b.c1, &t1);
  MulWide(a.c2, b.c2, &t2);
  // r0 = xi·((a1 + a2)(b1 + b2) - t1 - t2) + t0
  MulWide(a.c1 + a.c2, b.c1 + b.c2, &x);
  SubW(&x, x, t1);
  SubW(&x, x, t2);
  MulByXiW(&y, x);
  AddW(&y, y, t0);
  const Fp2 r0 = Reduce(y);
  // r1 = (a0 + a1)(b0 + b1) - t0 - t1 + xi·t2
  MulWide(a.c0 + a.c1, b.c0 + b.c1, &x);
  SubW(&x, x, t0);
  SubW(&x, x, t1);
  MulByXiW(&y, t2);
  AddW(&x, x, y);
  const Fp2 r1 = Reduce(x);
  // r2 = (a0 + a2)(b0 + b2) - t0 - t2 + t1
  MulWide(a.c0 + a.c2, b.c0 + b.c2, &x);
  SubW(&x, x, t0);
  SubW(&x, x, t2);
  AddW(&x, x, t1);
  return Fp6{r0, r1, Reduce(x)};
}

Fp6 Fp6::Square() const {
  // Chung-Hasan squaring: two squarings and three products fewer than a full product.
  Fp2 s0 = c0.Square();
  Fp2 ab = c0 * c1;
  Fp2 s1 = ab.Double();
  Fp2 s2 = (c0 - c1 + c2).Square();
  Fp2 bc = c1 * c2;
  Fp2 s3 = bc.Double();
  Fp2 s4 = c2.Square();
  return Fp6{s0 + s3.MulByXi(), s1 + s4.MulByXi(), s1 + s2 + s3 - s0 - s4};
}

Fp6 Fp6::Inverse() const {
  Fp2 a = c0.Square() - (c1 * c2).MulByXi();
  Fp2 b = c2.Square().MulByXi() - c0 * c1;
  Fp2 c = c1.Square() - c0 * c2;
  Fp2 f = c0 * a + (c2 * b + c1 * c).MulByXi();
  Fp2 fi = f.Inverse();
  return Fp6{a * fi, b * fi, c * fi};
}

Fp6 Fp6::MulBy01(const Fp2& b0, const Fp2& b1) const {
  Fp2 t0 = c0 * b0;
  Fp2 t1 = c1 * b1;
  Fp2 r0 = (c2 * b1).MulByXi() + t0;
  Fp2 r1 = (c0 + c1) * (b0 + b1) - t0 - t1;
  Fp2 r2 = c2 * b0 + t1;
  return Fp6{r0, r1, r2};
}

Fp6 Fp6::MulBy1(const Fp2& b1) const { return Fp6{(c2 * b1).MulByXi(), c0 * b1, c1 * b1}; }

Fp12 operator*(const Fp12& a, const Fp12& b) {
  Fp6 t0 = a.c0 * b.c0;
  Fp6 t1 = a.c1 * b.c1;
  Fp6 r1 = (a.c0 + a.c1) * (b.c0 + b.c1) - t0 - t1;
  return Fp12{t0 + t1.MulByV(), r1};
}

Fp12 Fp12::Square() const {
  Fp6 ab = c0 * c1;
  Fp6 r0 = (c0 + c1) * (c0 + c1.MulByV()) - ab - ab.MulByV();
  return Fp12{r0, ab + ab};
}

Fp12 Fp12::Inverse() const {
  Fp6 t = (c0.Square() - c1.Square().MulByV()).Inverse();
  return Fp12{c0 * t, -(c1 * t)};
}

namespace {
// x·(b0 + b1·v) in Fp6, unreduced.
void MulBy01W(const Fp6& x, const Fp2& b0, const Fp2& b1, Fp2Wide r[3]) {
  Fp2Wide t0, t1, t;
  MulWide(x.c0, b0, &t0);
  MulWide(x.c1, b1, &t1);
  MulWide(x.c2, b1, &t);
  MulByXiW(&r[0], t);
  AddW(&r[0], r[0], t0);
  MulWide(x.c0 + x.c1, b0 + b1, &r[1]);
  SubW(&r[1], r[1], t0);
  SubW(&r[1], r[1], t1);
  MulWide(x.c2, b0, &r[2]);
  AddW(&r[2], r[2], t1);
}
}  // namespace

Fp12 Fp12::MulByLine(const Fp2& a, const Fp2& b, const Fp2& c) const {
  // Karatsuba over Fp6 with the sparse factors, every product left at twelve words until
  // the six coefficients of the result are formed: twelve reductions in place of 26.
  //   t0 = c0·(a + b·v), t1 = c1·(c·v) = (xi·c1.c2·c, c1.c0·c, c1.c1·c),
  //   r0 = t0 + t1·v,    r1 = (c0 + c1)·(a + (b + c)·v) - t0 - t1.
  Fp2Wide t0[3], t1[3], r1[3], x;
  MulBy01W(c0, a, b, t0);
  MulWide(c1.c2, c, &x);
  MulByXiW(&t1[0], x);
  MulWide(c1.c0, c, &t1[1]);
  MulWide(c1.c1, c, &t1[2]);
  MulBy01W(c0 + c1, a, b + c, r1);
  Fp6 out0, out1;
  for (int i = 0; i < 3; ++i) {
    SubW(&r1[i], r1[i], t0[i]);
    SubW(&r1[i], r1[i], t1[i]);
  }
  out1 = Fp6{Reduce(r1[0]), Reduce(r1[1]), Reduce(r1[2])};
  // t1·v = (xi·t1[2], t1[0], t1[1]).
  MulByXiW(&x, t1[2]);
  AddW(&x, x, t0[0]);
  out0.c0 = Reduce(x);
  AddW(&x, t0[1], t1[0]);
  out0.c1 = Reduce(x);
  AddW(&x, t0[2], t1[1]);
  out0.c2 = Reduce(x);
  return Fp12{out0, out1};
}

Fp12 Fp12::Frobenius() const {
  using namespace tower_constants;
  // The coefficient of w^i picks up xi^(i(p-1)/6) besides the conjugation.
  return Fp12{
      Fp6{c0.c0.Conjugate(), c0.c1.Conjugate() * kFrob2, c0.c2.Conjugate() * kFrob4},
      Fp6{c1.c0.Conjugate() * kFrob1, c1.c1.Conjugate() * kFrob3, c1.c2.Conjugate() * kFrob5}};
}

namespace {
// (a + b·s)^2 in Fp4 = Fp2[s]/(s^2 - xi): returns (a^2 + xi·b^2, 2ab). Returned by value,
// not through pointers to the caller's variables, which would have to be cleared first.
struct Fp4 {
  Fp2 c0, c1;
};

// x^2 = X0 + X1·u with X0 = (x0 + x1)(x0 - x1) and X1 = 2·x0·x1, kept at twelve words:
// X0 < 4p^2 and X1 < 2p^2 (the factors are left unreduced, below 2p).
struct WideSquare {
  uint64_t re[12], im[12];
};
inline void SquareWide(const Fp2& x, WideSquare* w) {
  uint64_t sum[6], diff[6], twice[6], neg1[6];
  fp_detail::AddUnreduced(sum, x.c0.v.data(), x.c1.v.data());
  fp_detail::SubUnreducedFromP(neg1, x.c1.v.data());
  fp_detail::AddUnreduced(diff, x.c0.v.data(), neg1);
  fp_detail::AddUnreduced(twice, x.c0.v.data(), x.c0.v.data());
  fp_detail::MulWide(w->re, sum, diff);
  fp_detail::MulWide(w->im, twice, x.c1.v.data());
}

inline Fp4 Fp4Square(const Fp2& a, const Fp2& b) {
  // With lazy reduction: the three squares a^2, b^2 and (a + b)^2 stay at twelve words,
  // the four results are formed whole and reduced once each (four reductions in place of
  // six). With A, B, S the squares:
  //   a^2 + xi·b^2 = (A0 + B0 - B1) + (A1 + B0 + B1)·u, both sums below 8p^2;
  //   2ab = (S0 - A0 - B0) + (S1 - A1 - B1)·u, each difference moved up by p·2^384 where
  // it goes negative. Everything stays below p·2^384 (about 9.8p^2), as Redc needs.
  using namespace fp_detail;
  WideSquare sa, sb, ss;
  SquareWide(a, &sa);
  SquareWide(b, &sb);
  SquareWide(a + b, &ss);
  uint64_t w[12];
  Limbs r0, r1, r2, r3;
  AddWide(w, sa.re, sb.re);
  SubWideModPR(w, w, sb.im);
  Redc(r0.data(), w);
  AddWide(w, sa.im, sb.re);
  AddWide(w, w, sb.im);
  Redc(r1.data(), w);
  SubWideModPR(w, ss.re, sa.re);
  SubWideModPR(w, w, sb.re);
  Redc(r2.data(), w);
  SubWideModPR(w, ss.im, sa.im);
  SubWideModPR(w, w, sb.im);
  Redc(r3.data(), w);
  return Fp4{Fp2{Fp{r0}, Fp{r1}}, Fp2{Fp{r2}, Fp{r3}}};
}
}  // namespace

Fp12 Fp12::CyclotomicSquare() const {
  // Granger-Scott: view the value as three Fp4 elements over the pairs of
  // coefficients (w^0, w^3), (w^2, w^5), (w^4, w^1) and square each.
  Fp2 z0 = c0.c0, z4 = c0.c1, z3 = c0.c2;
  Fp2 z2 = c1.c0, z1 = c1.c1, z5 = c1.c2;
  const auto [t0, t1] = Fp4Square(z0, z1);
  const auto [t2, t3] = Fp4Square(z2, z3);
  const auto [t4, t5] = Fp4Square(z4, z5);
  z0 = (t0 - z0).Double() + t0;
  z1 = (t1 + z1).Double() + t1;
  Fp2 t = t5.MulByXi();
  z2 = (t + z2).Double() + t;
  z3 = (t4 - z3).Double() + t4;
  z4 = (t2 - z4).Double() + t2;
  z5 = (t3 + z5).Double() + t3;
  return Fp12{Fp6{z0, z4, z3}, Fp6{z2, z1, z5}};
}

Fp12 Fp12::CompressedSquare() const {
  // CyclotomicSquare's map on the pairs (w^2, w^5) and (w^4, w^1) alone.
  const Fp2 z4 = c0.c1, z3 = c0.c2, z2 = c1.c0, z5 = c1.c2;
  const auto [t2, t3] = Fp4Square(z2, z3);
  const auto [t4, t5] = Fp4Square(z4, z5);
  const Fp2 t = t5.MulByXi();
  return Fp12{Fp6{Fp2::Zero(), (t2 - z4).Double() + t2, (t4 - z3).Double() + t4},
              Fp6{(t + z2).Double() + t, Fp2::Zero(), (t3 + z5).Double() + t3}};
}

bool Fp12::Decompress(std::span<Fp12> values) {
  // With g1 = c0.c1, g2 = c0.c2, g3 = c1.c0, g5 = c1.c2:
  //   c1.c1 = (xi·g5^2 + 3·g1^2 - 2·g2) / (4·g3),
  //   c0.c0 = xi·(2·c1.c1^2 + g3·g5 - 3·g1·g2) + 1,
  // the denominators inverted together (Montgomery's trick).
  for (const Fp12& v : values) {
    if (v.c1.c0.IsZero()) return false;
  }
  constexpr size_t kMax = 8;
  if (values.size() > kMax) {
    return Decompress(values.first(kMax)) && Decompress(values.subspan(kMax));
  }
  Fp2 prefix[kMax];
  Fp2 acc = Fp2::One();
  for (size_t i = 0; i < values.size(); ++i) {
    prefix[i] = acc;
    acc *= values[i].c1.c0.Double().Double();
  }
  Fp2 inv = acc.Inverse();
  for (size_t i = values.size(); i-- > 0;) {
    Fp12& v = values[i];
    const Fp2 den = v.c1.c0.Double().Double();
    const Fp2 den_inv = inv * prefix[i];
    inv *= den;
    const Fp2 g1 = v.c0.c1, g2 = v.c0.c2, g3 = v.c1.c0, g5 = v.c1.c2;
    const Fp2 g1s = g1.Square();
    const Fp2 num = g5.Square().MulByXi() + g1s.Double() + g1s - g2.Double();
    const Fp2 g4 = num * den_inv;
    const Fp2 g12 = g1 * g2;
    v.c1.c1 = g4;
    v.c0.c0 = (g4.Square().Double() + g3 * g5 - (g12.Double() + g12)).MulByXi() + Fp2::One();
  }
  return true;
}

Fp12 Fp12::Pow(std::span<const uint64_t> e, bool cyclotomic) const {
  Fp12 r = One();
  for (size_t i = e.size(); i-- > 0;) {
    for (int b = 63; b >= 0; --b) {
      r = cyclotomic ? r.CyclotomicSquare() : r.Square();
      if ((e[i] >> b) & 1) r *= *this;
    }
  }
  return r;
}

void Fp12::ToBytes(std::span<uint8_t, 576> out) const {
  const Fp* parts[12] = {&c0.c0.c0, &c0.c0.c1, &c0.c1.c0, &c0.c1.c1, &c0.c2.c0, &c0.c2.c1,
                         &c1.c0.c0, &c1.c0.c1, &c1.c1.c0, &c1.c1.c1, &c1.c2.c0, &c1.c2.c1};
  for (size_t i = 0; i < 12; ++i) parts[i]->ToBytes(out.subspan(48 * i).first<48>());
}

}  // namespace corvex::bls12381
