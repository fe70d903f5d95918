// G2: the public handle of a point of G2 (the order-n subgroup of the twist over GF(p^2))
// and its 128-byte encoding of EIP-197: at offsets 0, 32, 64 and 96 the coefficient of i
// of x, the constant term of x, the coefficient of i of y and the constant term of y, each
// a plain number as 32 bytes big-endian; the point at infinity is 128 zero bytes.
//
// A fresh handle holds the all-zero point, the point at infinity. Operations other than
// Marshal, Unmarshal and String return the receiver, which may be one of the operands.
//
// Thread safety: one thread at a time per handle, also for Marshal and String.
#pragma once

#include <gmpxx.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <tl/expected.hpp>

#include "platform/bn254/twist.h"
#include "platform/error/error.h"

namespace corvex::bn254 {

inline constexpr size_t kG2EncodedSize = 128;

class G2 {
 public:
  // k·generator, for a non-negative k (a negative one gives the negative of |k|·generator).
  G2& ScalarBaseMult(const mpz_class& k);
  G2& ScalarMult(const G2& a, const mpz_class& k);
  G2& Add(const G2& a, const G2& b);
  G2& Neg(const G2& a);
  G2& Set(const G2& a);
  std::array<uint8_t, kG2EncodedSize> Marshal();
  // Decodes the first 128 bytes of m and returns the bytes after them. Fails with
  // "bn256: not enough data", the coordinate errors of GfP::Unmarshal, or
  // "bn256: malformed point" (not on the twist, or not of order n); on failure the handle
  // is unchanged. The subgroup check costs a full scalar multiplication.
  tl::expected<std::span<const uint8_t>, Error> Unmarshal(std::span<const uint8_t> m);
  // "bn256.G2" followed by the point's text.
  std::string String();

  const TwistPoint& point() const { return p_; }
  TwistPoint& point() { return p_; }

 private:
  TwistPoint p_;
};

}  // namespace corvex::bn254
