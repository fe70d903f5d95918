// G1: the public handle of a point of G1 (the curve y^2 = x^3 + 3 over GF(p)) and its
// 64-byte encoding of EIP-196: x then y, each the plain affine coordinate as 32 bytes
// big-endian; the point at infinity is 64 zero bytes.
//
// A fresh handle holds the all-zero point, the point at infinity, so it can receive any
// result and also serve as an operand. Operations other than Marshal, Unmarshal and
// String return the receiver, which may be one of the operands.
//
// Thread safety: one thread at a time per handle, also for Marshal and String, which
// bring the point to affine form in place.
#pragma once

#include <gmpxx.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <tl/expected.hpp>

#include "platform/bn254/curve.h"
#include "platform/error/error.h"

namespace corvex::bn254 {

inline constexpr size_t kG1EncodedSize = 64;

class G1 {
 public:
  // k·generator, for any integer k.
  G1& ScalarBaseMult(const mpz_class& k);
  G1& ScalarMult(const G1& a, const mpz_class& k);
  G1& Add(const G1& a, const G1& b);
  G1& Neg(const G1& a);
  G1& Set(const G1& a);
  std::array<uint8_t, kG1EncodedSize> Marshal();
  // Decodes the first 64 bytes of m and returns the bytes after them. Fails with
  // "bn256: not enough data", the coordinate errors of GfP::Unmarshal, or
  // "bn256: malformed point" (not on the curve); on failure the handle is unchanged.
  tl::expected<std::span<const uint8_t>, Error> Unmarshal(std::span<const uint8_t> m);
  // "bn256.G1" followed by the point's text.
  std::string String();

  const CurvePoint& point() const { return p_; }
  CurvePoint& point() { return p_; }

 private:
  CurvePoint p_;
};

}  // namespace corvex::bn254
