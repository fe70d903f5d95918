// The compressed byte forms of G1 (48 bytes) and G2 (96 bytes) points: the x
// coordinate big-endian (for G2 the u-part first, then the real part) with three flag
// bits in the top of the first byte: 0x80 compressed, 0x40 the identity, 0x20 y is the
// larger of y and -y. Decoding accepts only canonical forms of points that lie on
// the curve and in the order-r subgroup. Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/bls12381/curve.h"
#include "platform/error/error.h"

namespace corvex::bls12381 {

inline constexpr size_t kG1CompressedSize = 48;
inline constexpr size_t kG2CompressedSize = 96;

std::array<uint8_t, kG1CompressedSize> CompressG1(const G1& p);
std::array<uint8_t, kG2CompressedSize> CompressG2(const G2& p);

// Errors name what was wrong (length, flags, coordinate range, curve, subgroup).
Expected<G1> DecompressG1(std::span<const uint8_t> in);
Expected<G2> DecompressG2(std::span<const uint8_t> in);

}  // namespace corvex::bls12381
