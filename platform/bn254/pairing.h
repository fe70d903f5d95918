// The optimal ate pairing on BN254 (the pairing of EIP-197) and PairingCheck, which tells
// whether the product of the pairings of a list of (G1, G2) pairs is one.
//
// The pairing is a Miller loop over the twist driven by the signed binary digits of
// 6u + 2, with the line functions evaluated at the G1 point and two more line steps at
// the Frobenius images of the G2 point, then one final exponentiation to (p^12 - 1)/n.
// The running point stays in Jacobian coordinates with z^2 carried in t, so no line step
// inverts; only the two inputs are made affine, once per pair.
//
// Thread safety: no shared mutable state; any number of pairings may run at once,
// provided no other thread writes the handles passed in.
#pragma once

#include <cstdint>
#include <span>

#include "platform/bn254/curve.h"
#include "platform/bn254/g1.h"
#include "platform/bn254/g2.h"
#include "platform/bn254/gfp12.h"
#include "platform/bn254/twist.h"

namespace corvex::bn254 {

// 6u + 2 as 65 digits in {-1, 0, 1}, least significant first.
extern const int8_t kSixuPlus2NAF[65];

// Whether Π e(a[i], b[i]) is one. Pairs with a point at infinity on either side are
// skipped, so empty lists give true. b needs an entry for every index of a: a shorter b
// gives false; entries of b beyond a's are not read. The handles are not modified.
bool PairingCheck(std::span<const G1> a, std::span<const G2> b);

// The Miller loop value of (q, p), not yet raised into the order-n subgroup. Works on
// affine copies: q and p are not modified.
GfP12 Miller(const TwistPoint& q, const CurvePoint& p);
// in^((p^12 - 1)/n): the easy part (p^6 - 1)(p^2 + 1), then the hard part through three
// exponentiations by u and Frobenius maps.
GfP12 FinalExponentiation(const GfP12& in);

// A line value (a, b, c) stands for the sparse element (a·τ + b)·ω + c of GF(p^12).
struct LineValue {
  GfP2 a, b, c;
};

// The tangent at r (with r.t = r.z^2) evaluated at the affine G1 point q; r_out = 2r
// with r_out.t = r_out.z^2.
LineValue LineFunctionDouble(const TwistPoint& r, const CurvePoint& q, TwistPoint& r_out);
// The line through r and the affine twist point p evaluated at q; r2 = p.y^2 from the
// caller; r_out = r + p with r_out.t = r_out.z^2.
LineValue LineFunctionAdd(const TwistPoint& r, const TwistPoint& p, const CurvePoint& q,
                          const GfP2& r2, TwistPoint& r_out);
// ret = ret·((a·τ + b)·ω + c): two GF(p^6) products and one by a GF(p^2) element, where a
// general GF(p^12) product takes four.
void MulLine(GfP12& ret, const GfP2& a, const GfP2& b, const GfP2& c);

}  // namespace corvex::bn254
