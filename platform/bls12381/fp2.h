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
inline Fp2 operator*(const Fp2& a, const Fp2& b) {
  Fp t0 = a.c0 * b.c0;
  Fp t1 = a.c1 * b.c1;
  // Karatsuba's sums go into the product unreduced, which it allows.
  uint64_t sa[6], sb[6];
  fp_detail::AddUnreduced(sa, a.c0.v.data(), a.c1.v.data());
  fp_detail::AddUnreduced(sb, b.c0.v.data(), b.c1.v.data());
  Fp t2;
  fp_detail::MontMul(t2.v.data(), sa, sb);
  return Fp2{t0 - t1, t2 - t0 - t1};
}
inline Fp2& operator+=(Fp2& a, const Fp2& b) { return a = a + b; }
inline Fp2& operator-=(Fp2& a, const Fp2& b) { return a = a - b; }
inline Fp2& operator*=(Fp2& a, const Fp2& b) { return a = a * b; }
inline Fp2 Fp2::Square() const {
  Fp t = c0 * c1;
  return Fp2{(c0 + c1) * (c0 - c1), t.Double()};
}

}  // namespace corvex::bls12381
