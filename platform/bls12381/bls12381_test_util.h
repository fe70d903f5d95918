// Helpers shared by this folder's tests: seeded random field elements, scalars and
// points, and conversion between field elements and GMP integers.
#pragma once

#include <gmpxx.h>

#include <random>
#include <string>

#include "platform/bls12381/curve.h"
#include "platform/bls12381/tower.h"

namespace corvex::bls12381::testutil {

inline mpz_class Modulus() {
  return mpz_class(
      "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9fef"
      "fffffffaaab",
      16);
}

inline mpz_class ToMpz(const Fp& a) {
  Limbs l = a.ToCanonical();
  mpz_class r = 0;
  for (size_t i = 6; i-- > 0;) r = (r << 64) + mpz_class(std::to_string(l[i]));
  return r;
}

// A scalar's 256 bits from a GMP integer below 2^256 (no reduction), and back.
inline Scalar ScalarFromMpz(const mpz_class& v) {
  Scalar s;
  mpz_class rest = v;
  for (size_t i = 0; i < 4; ++i) {
    s.w[i] = std::stoull(mpz_class(rest & ((mpz_class(1) << 64) - 1)).get_str(16), nullptr, 16);
    rest >>= 64;
  }
  return s;
}

inline mpz_class ScalarToMpz(const Scalar& k) {
  mpz_class v = 0;
  for (size_t i = 4; i-- > 0;) v = (v << 64) + mpz_class(std::to_string(k.w[i]));
  return v;
}

inline Fp FromMpz(mpz_class v) {
  v %= Modulus();
  if (v < 0) v += Modulus();
  Limbs l{};
  for (size_t i = 0; i < 6; ++i) {
    mpz_class w = v & ((mpz_class(1) << 64) - 1);
    l[i] = std::stoull(w.get_str(16), nullptr, 16);
    v >>= 64;
  }
  return Fp::FromCanonical(l);
}

struct Rng {
  std::mt19937_64 gen;
  explicit Rng(uint64_t seed) : gen(seed) {}
  uint64_t Word() { return gen(); }
  Fp RandomFp() {
    Limbs l;
    for (auto& w : l) w = gen();
    l[5] &= 0x0fffffffffffffffULL;  // below 2^380 < p
    return Fp::FromCanonical(l);
  }
  Fp2 RandomFp2() { return Fp2{RandomFp(), RandomFp()}; }
  Fp6 RandomFp6() { return Fp6{RandomFp2(), RandomFp2(), RandomFp2()}; }
  Fp12 RandomFp12() { return Fp12{RandomFp6(), RandomFp6()}; }
  Scalar RandomScalar() {
    Scalar s;
    for (auto& w : s.w) w = gen();
    s.w[3] &= 0x3fffffffffffffffULL;  // below 2^254 < r
    return s;
  }
  // A point of E'(Fp2) that is almost surely outside G2.
  G2 RandomCurvePointG2() {
    for (;;) {
      Fp2 x = RandomFp2();
      auto y = (x.Square() * x + curve_constants::kB2).Sqrt();
      if (y) return G2::FromAffine(x, *y);
    }
  }
  G1 RandomCurvePointG1() {
    for (;;) {
      Fp x = RandomFp();
      auto y = (x.Square() * x + curve_constants::kB1).Sqrt();
      if (y) return G1::FromAffine(x, *y);
    }
  }
};

}  // namespace corvex::bls12381::testutil
