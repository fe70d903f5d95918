// Helpers shared by this folder's tests: seeded random field elements, conversion to and
// from GMP integers, and an independent model of GF(p^12) as polynomials in ω over GF(p)
// modulo ω^12 - 18ω^6 + 82 (from ω^2 = τ, τ^3 = i + 9 and i^2 = -1), against which the
// tower's arithmetic is checked.
#pragma once

#include <gmpxx.h>

#include <array>
#include <random>
#include <string>

#include "platform/bn254/constants.h"
#include "platform/bn254/gfp12.h"

namespace corvex::bn254::testutil {

// The plain value of a Montgomery-form element.
inline mpz_class ToMpz(const GfP& a) {
  GfP d;
  MontDecode(d, a);
  mpz_class r;
  mpz_import(r.get_mpz_t(), 4, -1, sizeof(uint64_t), 0, 0, d.w.data());
  return r;
}

// The words of a number below 2^256 (not reduced, not encoded).
inline Words WordsOf(const mpz_class& v) {
  Words w{};
  mpz_export(w.data(), nullptr, -1, sizeof(uint64_t), 0, 0, v.get_mpz_t());
  return w;
}

// The Montgomery form of v mod p.
inline GfP FromMpz(mpz_class v) {
  v %= P;
  if (v < 0) v += P;
  GfP a{WordsOf(v)};
  MontEncode(a, a);
  return a;
}

struct Rng {
  std::mt19937_64 gen;
  explicit Rng(uint64_t seed) : gen(seed) {}
  mpz_class Below(const mpz_class& bound) {
    mpz_class v = 0;
    for (int i = 0; i < 5; ++i) v = (v << 64) + mpz_class(std::to_string(gen()));
    return v % bound;
  }
  GfP RandomGfP() { return FromMpz(Below(P)); }
  GfP2 RandomGfP2() { return GfP2{RandomGfP(), RandomGfP()}; }
  GfP6 RandomGfP6() { return GfP6{RandomGfP2(), RandomGfP2(), RandomGfP2()}; }
  GfP12 RandomGfP12() { return GfP12{RandomGfP6(), RandomGfP6()}; }
};

// GF(p^12) as coefficients of ω^0 .. ω^11.
using Poly = std::array<mpz_class, 12>;

inline Poly Reduce(std::array<mpz_class, 23> wide) {
  // ω^12 = 18ω^6 - 82.
  for (size_t k = 22; k >= 12; --k) {
    wide[k - 6] += 18 * wide[k];
    wide[k - 12] -= 82 * wide[k];
    wide[k] = 0;
  }
  Poly out;
  for (size_t i = 0; i < 12; ++i) {
    out[i] = wide[i] % P;
    if (out[i] < 0) out[i] += P;
  }
  return out;
}

inline Poly PolyMul(const Poly& a, const Poly& b) {
  std::array<mpz_class, 23> wide;
  for (auto& w : wide) w = 0;
  for (size_t i = 0; i < 12; ++i) {
    for (size_t j = 0; j < 12; ++j) wide[i + j] += a[i] * b[j];
  }
  return Reduce(wide);
}

inline Poly PolyOne() {
  Poly one;
  for (auto& c : one) c = 0;
  one[0] = 1;
  return one;
}

inline Poly PolyPow(Poly a, mpz_class e) {
  Poly r = PolyOne();
  while (e > 0) {
    if (mpz_odd_p(e.get_mpz_t())) r = PolyMul(r, a);
    a = PolyMul(a, a);
    e >>= 1;
  }
  return r;
}

// a·i + b = a(ω^6 - 9) + b, at ω^shift.
inline void AddGfP2(Poly& out, const GfP2& v, size_t shift) {
  mpz_class a = ToMpz(v.x), b = ToMpz(v.y);
  out[shift + 6] += a;
  out[shift] += b - 9 * a;
}

inline Poly ToPoly(const GfP12& e) {
  Poly out;
  for (auto& c : out) c = 0;
  // x·ω + y with each GF(p^6) part x·τ^2 + y·τ + z = x·ω^4 + y·ω^2 + z.
  AddGfP2(out, e.x.x, 5);
  AddGfP2(out, e.x.y, 3);
  AddGfP2(out, e.x.z, 1);
  AddGfP2(out, e.y.x, 4);
  AddGfP2(out, e.y.y, 2);
  AddGfP2(out, e.y.z, 0);
  for (auto& c : out) {
    c %= P;
    if (c < 0) c += P;
  }
  return out;
}

inline GfP12 FromGfP6(const GfP6& a) { return GfP12{GfP6{}, a}; }
inline GfP12 FromGfP2(const GfP2& a) { return GfP12{GfP6{}, GfP6{GfP2{}, GfP2{}, a}}; }

}  // namespace corvex::bn254::testutil
