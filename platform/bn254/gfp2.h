// GfP2: an element x·i + y of GF(p^2) = GF(p)[i]/(i^2 + 1). The coefficient of i comes
// first, as in the EIP-197 encoding of twist coordinates. One is x = 0, y = 1.
//
// Operations write into the receiver and return it, so calls chain; the receiver may be
// one of the operands. Thread safety: plain values.
#pragma once

#include <string>

#include "platform/bn254/gfp.h"

namespace corvex::bn254 {

struct GfP2 {
  GfP x;  // coefficient of i
  GfP y;  // constant term

  GfP2& Set(const GfP2& a) { return *this = a; }
  GfP2& SetZero();
  GfP2& SetOne();
  bool IsZero() const;
  bool IsOne() const;
  // (-a.x, a.y), which is also a^p.
  GfP2& Conjugate(const GfP2& a);
  GfP2& Neg(const GfP2& a);
  GfP2& Add(const GfP2& a, const GfP2& b);
  GfP2& Sub(const GfP2& a, const GfP2& b);
  // Four base-field products.
  GfP2& Mul(const GfP2& a, const GfP2& b);
  GfP2& MulScalar(const GfP2& a, const GfP& b);
  // a·ξ with ξ = i + 9, by additions only.
  GfP2& MulXi(const GfP2& a);
  // Two base-field products.
  GfP2& Square(const GfP2& a);
  // The inverse through the norm a.x^2 + a.y^2; the inverse of 0 is 0.
  GfP2& Invert(const GfP2& a);
  // "(" + x + ", " + y + ")" of the stored (Montgomery) words.
  std::string String() const;

  friend bool operator==(const GfP2& a, const GfP2& b) = default;
};

// A GfP2 whose halves are the plain numbers of a's halves (for printing twist points).
GfP2 GfP2Decode(const GfP2& a);

}  // namespace corvex::bn254
