// GfP12: an element x·ω + y of GF(p^12) = GF(p^6)[ω]/(ω^2 - τ), where the pairing takes
// its values. One is x = 0, y = 1.
//
// Operations write into the receiver and return it; the receiver may be an operand.
// Thread safety: plain values.
#pragma once

#include <gmpxx.h>

#include <string>

#include "platform/bn254/gfp6.h"

namespace corvex::bn254 {

struct GfP12 {
  GfP6 x;  // coefficient of ω
  GfP6 y;  // constant term

  GfP12& Set(const GfP12& a) { return *this = a; }
  GfP12& SetZero();
  GfP12& SetOne();
  bool IsZero() const;
  bool IsOne() const;
  GfP12& Neg(const GfP12& a);
  GfP12& Add(const GfP12& a, const GfP12& b);
  GfP12& Sub(const GfP12& a, const GfP12& b);
  // (-a.x, a.y), which is a^(p^6).
  GfP12& Conjugate(const GfP12& a);
  // a^p, a^(p^2) and a^(p^4).
  GfP12& Frobenius(const GfP12& a);
  GfP12& FrobeniusP2(const GfP12& a);
  GfP12& FrobeniusP4(const GfP12& a);
  // Four GF(p^6) products.
  GfP12& Mul(const GfP12& a, const GfP12& b);
  // Both halves times the GF(p^6) element b.
  GfP12& MulScalar(const GfP12& a, const GfP6& b);
  // a to the non-negative power (square and multiply from the top bit); power 0 gives
  // one, and so does a negative power, which no caller passes. The time depends on the
  // (public) power.
  GfP12& Exp(const GfP12& a, const mpz_class& power);
  GfP12& Square(const GfP12& a);
  // The conjugate over the norm a.y^2 - τ·a.x^2; the inverse of 0 is 0.
  GfP12& Invert(const GfP12& a);
  // "(" + x + "," + y + ")": no blank after this comma.
  std::string String() const;

  friend bool operator==(const GfP12& a, const GfP12& b) = default;
};

}  // namespace corvex::bn254
