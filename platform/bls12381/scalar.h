// Scalars of the BLS12-381 groups: 256-bit unsigned integers (four little-endian
// 64-bit words), used both for secret keys (below the group order r) and for the
// public multipliers of cofactor clearing. Plain data, no allocation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace corvex::bls12381 {

struct Scalar {
  std::array<uint64_t, 4> w{};

  // 32 bytes, big-endian.
  static Scalar FromBytes(std::span<const uint8_t, 32> in);
  void ToBytes(std::span<uint8_t, 32> out) const;
  bool IsZero() const { return (w[0] | w[1] | w[2] | w[3]) == 0; }
  // Whether the value is below the group order r (constant time).
  bool IsBelowOrder() const;
  friend bool operator==(const Scalar& a, const Scalar& b) {
    return ((a.w[0] ^ b.w[0]) | (a.w[1] ^ b.w[1]) | (a.w[2] ^ b.w[2]) | (a.w[3] ^ b.w[3])) == 0;
  }
};

// The order r of G1, G2 and the pairing values.
inline constexpr Scalar kGroupOrder{
    {0xffffffff00000001ULL, 0x53bda402fffe5bfeULL, 0x3339d80809a1d805ULL, 0x73eda753299d7d48ULL}};

// |x| for the curve parameter x = -0xd201000000010000, which drives the pairing loop,
// the final exponentiation and the fast subgroup and cofactor maps.
inline constexpr uint64_t kCurveXAbs = 0xd201000000010000ULL;

}  // namespace corvex::bls12381
