// TwistPoint: a point of the sextic twist y^2 = x^3 + 3/ξ over GF(p^2), in Jacobian
// coordinates; G2 is its subgroup of order n. z = 0 marks the point at infinity, and the
// all-zero value is one. t holds z^2 wherever the pairing's line functions read it (they
// maintain it); the group law neither reads nor updates it; MakeAffine and decoding set it
// to 1, negation and infinity to 0.
//
// The receiver of every operation may be one of its operands. IsOnCurve and String bring
// the point to affine form in place. Thread safety: one thread at a time per point.
#pragma once

#include <gmpxx.h>

#include <string>

#include "platform/bn254/gfp2.h"

namespace corvex::bn254 {

struct TwistPoint {
  GfP2 x, y, z, t;

  void Set(const TwistPoint& a) { *this = a; }
  void SetInfinity();
  bool IsInfinity() const { return z.IsZero(); }
  // True for the point at infinity, else whether y^2 = x^3 + 3/ξ and n·P is the point at
  // infinity (the subgroup check: a full scalar multiplication).
  bool IsOnCurve();
  void Add(const TwistPoint& a, const TwistPoint& b);
  void Double(const TwistPoint& a);
  // k·a by double-and-add over the bits of k (not reduced modulo n); a negative k gives
  // the negative of |k|·a.
  void Mul(const TwistPoint& a, const mpz_class& k);
  void MakeAffine();
  void Neg(const TwistPoint& a);
  // "(" + x + ", " + y + ")" with each coordinate "(" + i-coefficient + ", " + constant +
  // ")" of the affine plain values.
  std::string String();
};

// 3/ξ in Montgomery form, and the generator of G2 fixed by EIP-197.
extern const GfP2 kTwistB;
extern const TwistPoint kTwistGen;

}  // namespace corvex::bn254
