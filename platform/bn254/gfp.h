// GfP: an element of the base field GF(p) of BN254, p = 36u^4 + 36u^3 + 24u^2 + 6u + 1,
// on four 64-bit words, least significant first. It always holds the Montgomery form
// a·R mod p (R = 2^256) of the value a, fully reduced below p, so equal values have equal
// words. The all-zero value is 0; one is R mod p, not the word pattern 1.
//
// The four primitive routines (GfpAdd, GfpSub, GfpNeg, GfpMul) contain no branch that
// depends on the operands: the corrected and uncorrected results are picked with masks.
// Nothing in the pairing arithmetic is secret (the curve serves public precompile inputs),
// so the rest of the field code makes no further constant-time promise.
//
// Thread safety: elements are plain values; the constants are fixed data or are set once
// at start-up and only read afterwards. The receiver of every operation may be one of its
// operands.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/bn254/modulus.h"
#include "platform/error/error.h"

// The primitive routines are written out in assembly for x86-64 with a GNU-compatible
// compiler; elsewhere the portable code below serves.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CORVEX_BN254_X86_ASM 1
#include "platform/bn254/gfp_x86.h"
#else
#define CORVEX_BN254_X86_ASM 0
#endif

namespace corvex::bn254 {

struct GfP {
  Words w{};

  // Copies f.
  GfP& Set(const GfP& f) {
    w = f.w;
    return *this;
  }
  // f^-1 by Fermat's little theorem; the inverse of 0 is 0.
  GfP& Invert(const GfP& f);
  // Writes the stored words (not decoded from Montgomery form) as 32 bytes big-endian.
  void Marshal(std::span<uint8_t, 32> out) const;
  // Reads 32 bytes big-endian as the stored words and refuses a number at or above p
  // ("bn256: coordinate equals modulus" / "bn256: coordinate exceeds modulus"). On failure
  // the element keeps the number read.
  Error Unmarshal(std::span<const uint8_t, 32> in);
  // The stored words, most significant first, as 64 lower-case hexadecimal digits.
  std::string String() const;

  friend bool operator==(const GfP& a, const GfP& b) = default;
};

// Set once at start-up from the processor's feature flags: whether MULX (BMI2) is there.
// False until this library's static initialisation has run; both products agree, so a
// product computed before then is the same.
extern const bool kHasBmi2;

namespace gfp_detail {
using u128 = unsigned __int128;

// The Montgomery product a·b·R^-1 mod p with MULX (assembly on x86-64), and with the
// plain MUL instruction (portable C++). Both run the same word-by-word rounds and give the
// same words; tests compare them. Call MulBmi2 only where kHasBmi2.
void MulBmi2(GfP& c, const GfP& a, const GfP& b);
void MulPlain(GfP& c, const GfP& a, const GfP& b);

// r = s - p when s >= p, else s; s < 2p. Chosen by a mask, not a branch.
inline void ReduceOnce(GfP& c, const Words& s) {
  Words d;
  uint64_t borrow = 0;
#pragma GCC unroll 4
  for (size_t i = 0; i < 4; ++i) {
    u128 t = (u128)s[i] - kP2[i] - borrow;
    d[i] = (uint64_t)t;
    borrow = (uint64_t)(t >> 64) & 1;
  }
  const uint64_t keep = 0 - borrow;  // all ones when s < p
#pragma GCC unroll 4
  for (size_t i = 0; i < 4; ++i) c.w[i] = (s[i] & keep) | (d[i] & ~keep);
}
}  // namespace gfp_detail

namespace gfp_detail {
// The same routines in portable C++ (masks instead of CMOV): the code for processors other
// than x86-64, and the reference the assembly is tested against.
inline void AddPortable(GfP& c, const GfP& a, const GfP& b) {
  // a + b < 2p < 2^255: no carry leaves the fourth word.
  Words s;
  uint64_t carry = 0;
#pragma GCC unroll 4
  for (size_t i = 0; i < 4; ++i) {
    u128 t = (u128)a.w[i] + b.w[i] + carry;
    s[i] = (uint64_t)t;
    carry = (uint64_t)(t >> 64);
  }
  ReduceOnce(c, s);
}

inline void SubPortable(GfP& c, const GfP& a, const GfP& b) {
  Words d;
  uint64_t borrow = 0;
#pragma GCC unroll 4
  for (size_t i = 0; i < 4; ++i) {
    u128 t = (u128)a.w[i] - b.w[i] - borrow;
    d[i] = (uint64_t)t;
    borrow = (uint64_t)(t >> 64) & 1;
  }
  const uint64_t mask = 0 - borrow;
  uint64_t carry = 0;
#pragma GCC unroll 4
  for (size_t i = 0; i < 4; ++i) {
    u128 t = (u128)d[i] + (kP2[i] & mask) + carry;
    c.w[i] = (uint64_t)t;
    carry = (uint64_t)(t >> 64);
  }
}

inline void NegPortable(GfP& c, const GfP& a) {
  Words d;
  uint64_t borrow = 0;
#pragma GCC unroll 4
  for (size_t i = 0; i < 4; ++i) {
    u128 t = (u128)kP2[i] - a.w[i] - borrow;
    d[i] = (uint64_t)t;
    borrow = (uint64_t)(t >> 64) & 1;
  }
  ReduceOnce(c, d);
}

}  // namespace gfp_detail

// c = a + b mod p.
inline void GfpAdd(GfP& c, const GfP& a, const GfP& b) {
#if CORVEX_BN254_X86_ASM
  gfp_x86::Add(c.w.data(), a.w.data(), b.w.data());
#else
  gfp_detail::AddPortable(c, a, b);
#endif
}

// c = a - b mod p: p is added back when the subtraction borrowed.
inline void GfpSub(GfP& c, const GfP& a, const GfP& b) {
#if CORVEX_BN254_X86_ASM
  gfp_x86::Sub(c.w.data(), a.w.data(), b.w.data());
#else
  gfp_detail::SubPortable(c, a, b);
#endif
}

// c = -a mod p: p - a, then the same correction as GfpAdd, so that -0 is 0 and not p.
inline void GfpNeg(GfP& c, const GfP& a) {
#if CORVEX_BN254_X86_ASM
  gfp_x86::Neg(c.w.data(), a.w.data());
#else
  gfp_detail::NegPortable(c, a);
#endif
}

// c = a·b·R^-1 mod p: Montgomery forms multiply to the Montgomery form of the product.
inline void GfpMul(GfP& c, const GfP& a, const GfP& b) {
  if (kHasBmi2) {
#if CORVEX_BN254_X86_ASM
    gfp_x86::MulMulx(c.w.data(), a.w.data(), b.w.data());
#else
    gfp_detail::MulBmi2(c, a, b);
#endif
  } else {
    gfp_detail::MulPlain(c, a, b);
  }
}

// The Montgomery form of x; a negative x stands for p - |x|.
GfP NewGFp(int64_t x);
// c = the Montgomery form of the plain number a (a·R^2·R^-1).
inline void MontEncode(GfP& c, const GfP& a) { GfpMul(c, a, GfP{kR2}); }
// c = the plain number of the Montgomery form a (multiplication by the plain 1).
inline void MontDecode(GfP& c, const GfP& a) { GfpMul(c, a, GfP{{1, 0, 0, 0}}); }

}  // namespace corvex::bn254
