// GfP6: an element x·τ^2 + y·τ + z of GF(p^6) = GF(p^2)[τ]/(τ^3 - ξ), ξ = i + 9.
// One is x = y = 0, z = 1.
//
// Operations write into the receiver and return it; the receiver may be an operand.
// Thread safety: plain values.
#pragma once

#include <string>

#include "platform/bn254/gfp2.h"

namespace corvex::bn254 {

struct GfP6 {
  GfP2 x;  // coefficient of τ^2
  GfP2 y;  // coefficient of τ
  GfP2 z;  // constant term

  GfP6& Set(const GfP6& a) { return *this = a; }
  GfP6& SetZero();
  GfP6& SetOne();
  bool IsZero() const;
  bool IsOne() const;
  GfP6& Neg(const GfP6& a);
  GfP6& Add(const GfP6& a, const GfP6& b);
  GfP6& Sub(const GfP6& a, const GfP6& b);
  // a^p, a^(p^2) and a^(p^4).
  GfP6& Frobenius(const GfP6& a);
  GfP6& FrobeniusP2(const GfP6& a);
  GfP6& FrobeniusP4(const GfP6& a);
  // Six GF(p^2) products.
  GfP6& Mul(const GfP6& a, const GfP6& b);
  // Each coefficient times the GF(p^2) element b, or the GF(p) element b.
  GfP6& MulScalar(const GfP6& a, const GfP2& b);
  GfP6& MulGFP(const GfP6& a, const GfP& b);
  // a·τ.
  GfP6& MulTau(const GfP6& a);
  GfP6& Square(const GfP6& a);
  // Through the norm to GF(p^2); the inverse of 0 is 0.
  GfP6& Invert(const GfP6& a);
  // "(" + x + ", " + y + ", " + z + ")".
  std::string String() const;

  friend bool operator==(const GfP6& a, const GfP6& b) = default;
};

}  // namespace corvex::bn254
