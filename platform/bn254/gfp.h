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

#include "platform/error/error.h"

namespace corvex::bn254 {

using Words = std::array<uint64_t, 4>;

// p, least significant word first.
inline constexpr Words kP2 = {0x3c208c16d87cfd47ULL, 0x97816a916871ca8dULL, 0xb85045b68181585dULL,
                              0x30644e72e131a029ULL};
// -p^-1 mod 2^256; the word-by-word reduction needs only its lowest word.
inline constexpr Words kNp = {0x87d20782e4866389ULL, 0x9ede7d651eca6ac9ULL, 0xd8afcbd01833da80ULL,
                              0xf57a22b791888c6bULL};
// R^2, R^3 and R^-1 mod p, held as plain numbers.
inline constexpr Words kR2 = {0xf32cfc5b538afa89ULL, 0xb5e71911d44501fbULL, 0x47ab1eff0a417ff6ULL,
                              0x06d89f71cab8351fULL};
inline constexpr Words kR3 = {0xb1cd6dafda1530dfULL, 0x62f210e6a7283db6ULL, 0xef7f0b0c0ada0afbULL,
                              0x20fd6e902d592544ULL};
inline constexpr Words kRN1 = {0xed84884a014afa37ULL, 0xeb2022850278edf8ULL, 0xcf63e9cfb74492d9ULL,
                               0x2e67157159e5c639ULL};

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

// The Montgomery product a·b·R^-1 mod p with MULX, and with the plain MUL instruction.
// Both run the same word-by-word rounds and give the same words; tests compare them.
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

// c = a + b mod p.
inline void GfpAdd(GfP& c, const GfP& a, const GfP& b) {
  // a + b < 2p < 2^255: no carry leaves the fourth word.
  Words s;
  uint64_t carry = 0;
#pragma GCC unroll 4
  for (size_t i = 0; i < 4; ++i) {
    gfp_detail::u128 t = (gfp_detail::u128)a.w[i] + b.w[i] + carry;
    s[i] = (uint64_t)t;
    carry = (uint64_t)(t >> 64);
  }
  gfp_detail::ReduceOnce(c, s);
}

// c = a - b mod p: p is added back, masked to zero when the subtraction did not borrow.
inline void GfpSub(GfP& c, const GfP& a, const GfP& b) {
  Words d;
  uint64_t borrow = 0;
#pragma GCC unroll 4
  for (size_t i = 0; i < 4; ++i) {
    gfp_detail::u128 t = (gfp_detail::u128)a.w[i] - b.w[i] - borrow;
    d[i] = (uint64_t)t;
    borrow = (uint64_t)(t >> 64) & 1;
  }
  const uint64_t mask = 0 - borrow;
  uint64_t carry = 0;
#pragma GCC unroll 4
  for (size_t i = 0; i < 4; ++i) {
    gfp_detail::u128 t = (gfp_detail::u128)d[i] + (kP2[i] & mask) + carry;
    c.w[i] = (uint64_t)t;
    carry = (uint64_t)(t >> 64);
  }
}

// c = -a mod p: p - a, then the same correction as GfpAdd, so that -0 is 0 and not p.
inline void GfpNeg(GfP& c, const GfP& a) {
  Words d;
  uint64_t borrow = 0;
#pragma GCC unroll 4
  for (size_t i = 0; i < 4; ++i) {
    gfp_detail::u128 t = (gfp_detail::u128)kP2[i] - a.w[i] - borrow;
    d[i] = (uint64_t)t;
    borrow = (uint64_t)(t >> 64) & 1;
  }
  gfp_detail::ReduceOnce(c, d);
}

// c = a·b·R^-1 mod p: Montgomery forms multiply to the Montgomery form of the product.
inline void GfpMul(GfP& c, const GfP& a, const GfP& b) {
  if (kHasBmi2) {
    gfp_detail::MulBmi2(c, a, b);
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
