// Lattice: a basis for splitting a scalar k into short components (out_0, out_1, ...)
// with Σ out_i·λ^i ≡ k (mod n), where multiplying a point by λ is a cheap endomorphism.
// For G1, kCurveLattice gives two components below 2^129 for any integer k, negative
// ones included, and φ(x, y) = (β·x, y) with β = ξ^((2p^2-2)/3) multiplies by λ.
//
// Thread safety: kCurveLattice is made at start and only read afterwards.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corvex::bn254 {

// A new integer parsed from a decimal text; a text that does not parse gives 0.
mpz_class BigFromBase10(const std::string& s);

struct Lattice {
  std::vector<std::vector<mpz_class>> vectors;  // the basis vectors
  std::vector<mpz_class> inverse;               // one per basis vector
  mpz_class det;

  // The components of k.
  std::vector<mpz_class> Decompose(const mpz_class& k) const;
  // The components of k side by side: byte i holds bit i of component j at bit j, from
  // the least significant position up to the greatest bit length among them.
  std::vector<uint8_t> Multi(const mpz_class& scalar) const;
  // For each basis index i and each subset mask j that has bit i set, add(i, j), with i
  // outermost: the order in which a table of subset sums can be filled.
  void Precompute(const std::function<void(unsigned, unsigned)>& add) const;
};

// num = num/denom, rounded up once the remainder of the Euclidean division passes half
// of the group order n (whatever denom is).
void Round(mpz_class& num, const mpz_class& denom);

extern const Lattice kCurveLattice;

}  // namespace corvex::bn254
