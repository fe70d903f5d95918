// The optimal ate pairing e: G1 x G2 -> GT (the order-r subgroup of Fp12*), as a
// Miller loop over the curve parameter x followed by the final exponentiation to the
// power 3·(p^12 - 1)/r (see FinalExponentiation). Products of several pairings share one loop and
// one exponentiation, which is how signatures are checked. Pure functions, safe from any thread;
// inputs are public (no constant-time promise).
#pragma once

#include <span>

#include "platform/bls12381/curve.h"
#include "platform/bls12381/tower.h"

namespace corvex::bls12381 {

struct PairingTerm {
  G1 p;
  G2 q;
};

// The product of the Miller loop values of all terms (identity points contribute 1).
Fp12 MillerLoop(std::span<const PairingTerm> terms);
Fp12 FinalExponentiation(const Fp12& f);
// e(p, q).
Fp12 Pairing(const G1& p, const G2& q);
// Whether the product of e(p_i, q_i) is one.
bool PairingProductIsOne(std::span<const PairingTerm> terms);

}  // namespace corvex::bls12381
