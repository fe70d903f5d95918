// The quadratic extension Fp2 = Fp[u]/(u^2 + 1), the field of G2's coordinates.
// Same contract as Fp: constant time in the values, no allocation, plain data.
#pragma once

#include <optional>

#include "platform/bls12381/fp.h"

namespace corvex::bls12381 {

struct Fp2 {
  Fp c0, c1;  // c0 + c1·u

  static constexpr Fp2 Zero() { return Fp2{}; }
  static constexpr Fp2 One() { return Fp2{Fp::One(), Fp::Zero()}; }

  bool IsZero() const { return c0.IsZero() & c1.IsZero(); }
  Fp2 Conjugate() const { return Fp2{c0, -c1}; }  // also the p-power Frobenius
  Fp2 Square() const;
  Fp2 Double() const { return Fp2{c0.Double(), c1.Double()}; }
  Fp2 Inverse() const;  // zero maps to zero
  // Multiplication by xi = 1 + u, the non-residue that builds Fp6.
  Fp2 MulByXi() const { return Fp2{c0 - c1, c0 + c1}; }
  Fp2 MulByFp(const Fp& s) const { return Fp2{c0 * s, c1 * s}; }
  Fp2 Pow(std::span<const uint64_t> e) const;
  std::optional<Fp2> Sqrt() const;
  // The same root when the caller already holds a square root s of the norm
  // c0^2 + c1^2 (either sign), which saves one exponentiation; nullopt when there is no
  // root or s is not one of the norm's.
  std::optional<Fp2> SqrtWithNormRoot(const Fp& s) const;
  // SqrtWithNormRoot in two halves around its one exponentiation, so that callers can run
  // several roots' exponentiations together (Fp::PowPair): the base t of the power, then
  // the root from t and d = t^((p-3)/4).
  Fp SqrtBase(const Fp& s) const;
  std::optional<Fp2> SqrtFromBasePower(const Fp& t, const Fp& d) const;
  bool IsSquare() const;
  // sgn0 as hashing to the curve defines it.
  bool Sgn0() const;
  // The compressed forms' "larger" test: c1 decides unless it is zero.
  bool IsLexLargest() const;

  static Fp2 Select(uint64_t mask, const Fp2& a, const Fp2& b) {
    return Fp2{Fp::Select(mask, a.c0, b.c0), Fp::Select(mask, a.c1, b.c1)};
  }
  friend bool operator==(const Fp2& a, const Fp2& b) { return (a.c0 == b.c0) & (a.c1 == b.c1); }
  friend bool operator!=(const Fp2& a, const Fp2& b) { return !(a == b); }
};

inline Fp2 operator+(const Fp2& a, const Fp2& b) { return Fp2{a.c0 + b.c0, a.c1 + b.c1}; }
inline Fp2 operator-(const Fp2& a, const Fp2& b) { return Fp2{a.c0 - b.c0, a.c1 - b.c1}; }
inline Fp2 operator-(const Fp2& a) { return Fp2{-a.c0, -a.c1}; }
// a·b before its reduction: the real and imaginary parts at twelve words, each below
// p·2^384 (what Redc takes), for callers that add such products before reducing them.
struct Fp2Wide {
  uint64_t re[12], im[12];
};
inline void MulWide(const Fp2& a, const Fp2& b, Fp2Wide* r) {
  // Karatsuba: the three products stay at twelve words, c0 = a0·b0 - a1·b1 and
  // c1 = (a0 + a1)(b0 + b1) - a0·b0 - a1·b1 are formed whole. The sums go in unreduced
  // (below 2p), so c1 = a0·b1 + a1·b0 < 2p^2; c0 is below p^2 in size and moved up by
  // p·2^384 when negative.
  uint64_t w1[12], sa[6], sb[6];
  fp_detail::MulWide(r->re, a.c0.v.data(), b.c0.v.data());
  fp_detail::MulWide(w1, a.c1.v.data(), b.c1.v.data());
  fp_detail::AddUnreduced(sa, a.c0.v.data(), a.c1.v.data());
  fp_detail::AddUnreduced(sb, b.c0.v.data(), b.c1.v.data());
  fp_detail::MulWide(r->im, sa, sb);
  fp_detail::SubWide(r->im, r->im, r->re);
  fp_detail::SubWide(r->im, r->im, w1);
  fp_detail::SubWideModPR(r->re, r->re, w1);
}
inline Fp2 Reduce(const Fp2Wide& w) {
  // Reduced into plain words, not into a default-initialised Fp2: the compiler cannot see
  // into the kernel's call, so it would clear all twelve words first (with rep stos).
  Limbs r0, r1;
  fp_detail::Redc(r0.data(), w.re);
  fp_detail::Redc(r1.data(), w.im);
  return Fp2{Fp{r0}, Fp{r1}};
}
inline Fp2 operator*(const Fp2& a, const Fp2& b) {
  // Three products and two reductions in place of three full Montgomery products.
  Fp2Wide w;
  MulWide(a, b, &w);
  return Reduce(w);
}
// Sums of wide products, each part kept below p·2^384 (what Reduce takes).
inline void AddW(Fp2Wide* r, const Fp2Wide& x, const Fp2Wide& y) {
  fp_detail::AddWideModPR(r->re, x.re, y.re);
  fp_detail::AddWideModPR(r->im, x.im, y.im);
}
inline void SubW(Fp2Wide* r, const Fp2Wide& x, const Fp2Wide& y) {
  fp_detail::SubWideModPR(r->re, x.re, y.re);
  fp_detail::SubWideModPR(r->im, x.im, y.im);
}
// r = xi·x = (x0 - x1) + (x0 + x1)·u; r must not alias x.
inline void MulByXiW(Fp2Wide* r, const Fp2Wide& x) {
  fp_detail::SubWideModPR(r->re, x.re, x.im);
  fp_detail::AddWideModPR(r->im, x.re, x.im);
}
// a·b + c·d and a·b - c·d with one reduction each (two fewer than two products).
inline Fp2 MulAddMul(const Fp2& a, const Fp2& b, const Fp2& c, const Fp2& d) {
  Fp2Wide x, y;
  MulWide(a, b, &x);
  MulWide(c, d, &y);
  AddW(&x, x, y);
  return Reduce(x);
}
inline Fp2 MulSubMul(const Fp2& a, const Fp2& b, const Fp2& c, const Fp2& d) {
  Fp2Wide x, y;
  MulWide(a, b, &x);
  MulWide(c, d, &y);
  SubW(&x, x, y);
  return Reduce(x);
}
inline Fp2& operator+=(Fp2& a, const Fp2& b) { return a = a + b; }
inline Fp2& operator-=(Fp2& a, const Fp2& b) { return a = a - b; }
inline Fp2& operator*=(Fp2& a, const Fp2& b) { return a = a * b; }
inline Fp2 Fp2::Square() const {
  // (c0 + c1)(c0 - c1) and (2·c0)·c1, the factors left unreduced (below 2p, which the
  // product takes): c0 - c1 as c0 + (p - c1), 2·c0 as c0 + c0.
  uint64_t sum[6], diff[6], twice[6], neg1[6];
  fp_detail::AddUnreduced(sum, c0.v.data(), c1.v.data());
  fp_detail::SubUnreducedFromP(neg1, c1.v.data());
  fp_detail::AddUnreduced(diff, c0.v.data(), neg1);
  fp_detail::AddUnreduced(twice, c0.v.data(), c0.v.data());
  Limbs r0, r1;
  fp_detail::MontMul(r0.data(), sum, diff);
  fp_detail::MontMul(r1.data(), twice, c1.v.data());
  return Fp2{Fp{r0}, Fp{r1}};
}

}  // namespace corvex::bls12381
