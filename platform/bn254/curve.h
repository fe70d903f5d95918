// CurvePoint: a point of G1, the curve y^2 = x^3 + 3 over GF(p), in Jacobian coordinates
// (x, y, z) standing for (x/z^2, y/z^3). z = 0 marks the point at infinity whatever x
// and y hold, so the all-zero value is the point at infinity. t is spare: decoding and
// MakeAffine set it to 1, negation and the point at infinity to 0.
//
// The receiver of every operation may be one of its operands. IsOnCurve and String bring
// the point to affine form in place, so even they need the point to themselves.
// Thread safety: plain values; one thread at a time per point.
#pragma once

#include <gmpxx.h>

#include <string>

#include "platform/bn254/gfp.h"

namespace corvex::bn254 {

struct CurvePoint {
  GfP x, y, z, t;

  void Set(const CurvePoint& a) { *this = a; }
  // The canonical point at infinity: x = 0, y = 1, z = 0, t = 0.
  void SetInfinity();
  bool IsInfinity() const { return z == GfP{}; }
  // True for the point at infinity, else whether y^2 = x^3 + 3 (after MakeAffine).
  bool IsOnCurve();
  void Add(const CurvePoint& a, const CurvePoint& b);
  void Double(const CurvePoint& a);
  // k·a for any integer k, through the lattice decomposition: at most 129 doublings.
  void Mul(const CurvePoint& a, const mpz_class& k);
  // z = 1 (or the canonical infinity), the same point.
  void MakeAffine();
  void Neg(const CurvePoint& a);
  // "(" + x + ", " + y + ")" of the affine plain coordinates, 64 hexadecimal digits each.
  std::string String();
};

// 3 in Montgomery form, and the generator (1, 2) of G1.
extern const GfP kCurveB;
extern const CurvePoint kCurveGen;

}  // namespace corvex::bn254
