// U256: an unsigned 256-bit integer held in four 64-bit limbs, the value type of the
// virtual machine's stack, memory words and instruction operands.
//
// Every operation is modulo 2^256, as the machine's words are; the signed operations read
// their operands as 256-bit two's-complement numbers. Division and modulo by zero give 0,
// and AddMod and MulMod work on the exact 257- and 512-bit intermediate values. The type
// is a plain value (32 bytes, trivially copyable); nothing allocates.
//
// Conversions to and from GMP integers (FromBig, ToBig) keep the low 256 bits of the
// magnitude; they serve the places that keep arbitrary-precision values (configuration,
// state amounts) and the tests, never the interpreter's hot path.
//
// Thread safety: plain value; no shared state.
#pragma once

#include <gmpxx.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace corvex::vm::uint256 {

struct U256 {
  // w[0] is the least significant limb.
  uint64_t w[4] = {0, 0, 0, 0};

  constexpr U256() = default;
  constexpr U256(uint64_t v) : w{v, 0, 0, 0} {}  // NOLINT: implicit like a built-in widening
  constexpr U256(uint64_t w3, uint64_t w2, uint64_t w1, uint64_t w0) : w{w0, w1, w2, w3} {}

  static constexpr U256 Max() { return U256(~0ull, ~0ull, ~0ull, ~0ull); }

  constexpr bool IsZero() const { return (w[0] | w[1] | w[2] | w[3]) == 0; }
  // Whether the value fits in 64 bits.
  constexpr bool IsUint64() const { return (w[1] | w[2] | w[3]) == 0; }
  constexpr uint64_t Uint64() const { return w[0]; }  // the low 64 bits
  // Whether bit 255 is set: the value reads as negative in two's complement.
  constexpr bool Sign() const { return (w[3] >> 63) != 0; }
  // Number of significant bits (0 for zero) and of significant bytes.
  int BitLen() const;
  int ByteLen() const { return (BitLen() + 7) / 8; }

  friend constexpr bool operator==(const U256& a, const U256& b) {
    return a.w[0] == b.w[0] && a.w[1] == b.w[1] && a.w[2] == b.w[2] && a.w[3] == b.w[3];
  }
  friend constexpr bool operator<(const U256& a, const U256& b) {
    for (int i = 3; i >= 0; --i) {
      if (a.w[i] != b.w[i]) return a.w[i] < b.w[i];
    }
    return false;
  }
  friend constexpr bool operator>(const U256& a, const U256& b) { return b < a; }
  friend constexpr bool operator<=(const U256& a, const U256& b) { return !(b < a); }
  friend constexpr bool operator>=(const U256& a, const U256& b) { return !(a < b); }

  // Big-endian bytes, right-aligned: a shorter input gets leading zeros, a longer one
  // keeps its last 32 bytes.
  static U256 FromBytes(std::span<const uint8_t> be);
  // The 32-byte big-endian form, written to out[0..32).
  void ToBytes32(uint8_t* out) const;
  std::array<uint8_t, 32> Bytes32() const;

  // The low 256 bits of the magnitude of v (the sign is dropped).
  static U256 FromBig(const mpz_class& v);
  mpz_class ToBig() const;
  // Decimal digits.
  std::string Dec() const;
};

// a + b, and whether it carried past 2^256.
inline U256 AddCarry(const U256& a, const U256& b, bool* carry) {
  U256 r;
  unsigned __int128 c = 0;
  for (int i = 0; i < 4; ++i) {
    c += static_cast<unsigned __int128>(a.w[i]) + b.w[i];
    r.w[i] = static_cast<uint64_t>(c);
    c >>= 64;
  }
  *carry = c != 0;
  return r;
}

// a - b, and whether it borrowed.
inline U256 SubBorrow(const U256& a, const U256& b, bool* borrow) {
  U256 r;
  uint64_t br = 0;
  for (int i = 0; i < 4; ++i) {
    uint64_t t = a.w[i] - b.w[i];
    uint64_t b1 = a.w[i] < b.w[i];
    r.w[i] = t - br;
    br = b1 | (t < br);
  }
  *borrow = br != 0;
  return r;
}

inline U256 Add(const U256& a, const U256& b) {
  bool c;
  return AddCarry(a, b, &c);
}
inline U256 Sub(const U256& a, const U256& b) {
  bool br;
  return SubBorrow(a, b, &br);
}
// 2^256 - a (0 for 0).
inline U256 Neg(const U256& a) { return Sub(U256(), a); }

// The low 256 bits of a * b.
inline U256 Mul(const U256& a, const U256& b) {
  U256 r;
  for (int i = 0; i < 4; ++i) {
    unsigned __int128 carry = 0;
    for (int j = 0; i + j < 4; ++j) {
      carry += static_cast<unsigned __int128>(a.w[i]) * b.w[j] + r.w[i + j];
      r.w[i + j] = static_cast<uint64_t>(carry);
      carry >>= 64;
    }
  }
  return r;
}

inline U256 And(const U256& a, const U256& b) {
  return U256(a.w[3] & b.w[3], a.w[2] & b.w[2], a.w[1] & b.w[1], a.w[0] & b.w[0]);
}
inline U256 Or(const U256& a, const U256& b) {
  return U256(a.w[3] | b.w[3], a.w[2] | b.w[2], a.w[1] | b.w[1], a.w[0] | b.w[0]);
}
inline U256 Xor(const U256& a, const U256& b) {
  return U256(a.w[3] ^ b.w[3], a.w[2] ^ b.w[2], a.w[1] ^ b.w[1], a.w[0] ^ b.w[0]);
}
inline U256 Not(const U256& a) { return U256(~a.w[3], ~a.w[2], ~a.w[1], ~a.w[0]); }

// x * 2^s mod 2^256, for s < 256.
inline U256 Shl(const U256& x, unsigned s) {
  U256 r;
  const unsigned limbs = s / 64, bits = s % 64;
  for (int i = 3; i >= static_cast<int>(limbs); --i) {
    uint64_t v = x.w[i - limbs] << bits;
    if (bits != 0 && i - static_cast<int>(limbs) > 0) v |= x.w[i - limbs - 1] >> (64 - bits);
    r.w[i] = v;
  }
  return r;
}

// x / 2^s, for s < 256.
inline U256 Shr(const U256& x, unsigned s) {
  U256 r;
  const unsigned limbs = s / 64, bits = s % 64;
  for (unsigned i = 0; i + limbs < 4; ++i) {
    uint64_t v = x.w[i + limbs] >> bits;
    if (bits != 0 && i + limbs + 1 < 4) v |= x.w[i + limbs + 1] << (64 - bits);
    r.w[i] = v;
  }
  return r;
}

// x read signed, divided by 2^s rounding toward minus infinity, for s < 256. For a
// negative x this is NOT(NOT(x) >> s).
inline U256 Sar(const U256& x, unsigned s) { return x.Sign() ? Not(Shr(Not(x), s)) : Shr(x, s); }

// Signed comparisons: the sign bit decides when the signs differ, else the raw order.
inline bool Slt(const U256& a, const U256& b) {
  if (a.Sign() != b.Sign()) return a.Sign();
  return a < b;
}
inline bool Sgt(const U256& a, const U256& b) { return Slt(b, a); }

U256 Div(const U256& a, const U256& b);  // 0 when b is 0
U256 Mod(const U256& a, const U256& b);  // 0 when b is 0
U256 SDiv(const U256& a, const U256& b);
U256 SMod(const U256& a, const U256& b);
U256 AddMod(const U256& a, const U256& b, const U256& n);
U256 MulMod(const U256& a, const U256& b, const U256& n);
// base^exponent mod 2^256, square and multiply from the exponent's lowest bit up.
U256 Exp(const U256& base, const U256& exponent);
// Sign extension from byte k (k < 31); x unchanged for k >= 31.
U256 SignExtend(const U256& k, const U256& x);
// Byte i of the 32-byte big-endian form (byte 0 the most significant); 0 for i >= 32.
U256 Byte(const U256& i, const U256& x);

// Quotient and remainder of a 512-bit number (eight limbs, least significant first) by a
// non-zero 256-bit divisor. The quotient may need up to 512 bits; only its low 256 are kept.
void DivMod512(const uint64_t num[8], const U256& d, U256* quotient, U256* remainder);

}  // namespace corvex::vm::uint256
