// The field operations of GF(p) and GF(p^2) under common names, for the code that is
// written once for both (the Jacobian group law).
#pragma once

#include "platform/bn254/gfp.h"
#include "platform/bn254/gfp2.h"

namespace corvex::bn254 {

struct GfPOps {
  static void Add(GfP& c, const GfP& a, const GfP& b) { GfpAdd(c, a, b); }
  static void Sub(GfP& c, const GfP& a, const GfP& b) { GfpSub(c, a, b); }
  static void Mul(GfP& c, const GfP& a, const GfP& b) { GfpMul(c, a, b); }
  static void Square(GfP& c, const GfP& a) { GfpMul(c, a, a); }
  static bool IsZero(const GfP& a) { return a == GfP{}; }
};

struct GfP2Ops {
  static void Add(GfP2& c, const GfP2& a, const GfP2& b) { c.Add(a, b); }
  static void Sub(GfP2& c, const GfP2& a, const GfP2& b) { c.Sub(a, b); }
  static void Mul(GfP2& c, const GfP2& a, const GfP2& b) { c.Mul(a, b); }
  static void Square(GfP2& c, const GfP2& a) { c.Square(a); }
  static bool IsZero(const GfP2& a) { return a.IsZero(); }
};

}  // namespace corvex::bn254
