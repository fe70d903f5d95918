/*
 * Converts scalars between big-endian bytes and little-endian words, byte 0 being the top byte of
 * w[3], and compares them with r by a subtraction over all four words.
 */
#include "platform/bls12381/scalar.h"

namespace corvex::bls12381 {

Scalar Scalar::FromBytes(std::span<const uint8_t, 32> in) {
  Scalar s;
  for (size_t i = 0; i < 32; ++i) s.w[3 - i / 8] |= (uint64_t)in[i] << (8 * (7 - i % 8));
  return s;
}

void Scalar::ToBytes(std::span<uint8_t, 32> out) const {
  for (size_t i = 0; i < 32; ++i) out[i] = (uint8_t)(w[3 - i / 8] >> (8 * (7 - i % 8)));
}

bool Scalar::IsBelowOrder() const {
  uint64_t borrow = 0;
  for (size_t i = 0; i < 4; ++i) {
    unsigned __int128 d = (unsigned __int128)w[i] - kGroupOrder.w[i] - borrow;
    // A negative difference wraps and sets bit 64. A borrow left after w[3] means the value is
    // below r; r itself leaves none.
    borrow = (uint64_t)(d >> 64) & 1;
  }
  return borrow;
}

}  // namespace corvex::bls12381
