// Bloom: the 2048-bit log bloom filter of a block header, 256 bytes read as one unsigned
// big-endian number (byte 0 holds the highest bits).
//
// An entry sets up to three bits taken from the Keccak-256 of its bytes (bloom9). Entries
// are added and tested as non-negative big integers, so the bytes hashed are the number's
// minimal big-endian form: leading zero bytes of an entry never reach the hash, and
// TestBytes drops them as well.
//
// RLP: the plain 256-byte string. Text: "0x" and 512 lower-case hex digits.
//
// Thread safety: a plain value without locks.
#pragma once

#include <gmpxx.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chain/rlp/rlp.h"
#include "platform/error/error.h"

namespace corvex::core {

inline constexpr size_t BloomByteLength = 256;
inline constexpr size_t BloomBitLength = 8 * BloomByteLength;

struct Bloom : std::array<uint8_t, BloomByteLength> {
  // An empty bloom, never indeterminate.
  constexpr Bloom() : std::array<uint8_t, BloomByteLength>{} {}

  // Copies d into the last d.size() positions; the positions in front keep their bytes.
  // More than 256 bytes is a fatal error ("bloom bytes too big 256 <n>").
  void SetBytes(std::span<const uint8_t> d);
  // Adds the entry (its magnitude's minimal big-endian bytes).
  void Add(const mpz_class& d);
  // The 256 bytes as a number.
  mpz_class Big() const;
  // A copy of the 256 bytes.
  std::vector<uint8_t> Bytes() const { return {begin(), end()}; }
  // Whether the entry may have been added (false means it surely was not).
  bool Test(const mpz_class& test) const;
  // Test of the bytes read as an unsigned big-endian number.
  bool TestBytes(std::span<const uint8_t> test) const;

  std::string MarshalText() const;
  // Exactly "0x" and 512 hex digits, with hexutil's fixed-length errors under the type
  // name "Bloom"; the bloom is unchanged on failure.
  Status UnmarshalText(std::string_view input);
};
CORVEX_RLP_NAME(Bloom, "core.Bloom");

// An entry that gives its bytes, as BloomLookup takes it.
class bytesBacked {
 public:
  virtual ~bytesBacked() = default;
  virtual std::vector<uint8_t> Bytes() const = 0;
};

// Whether every bit of bloom9(topic.Bytes()) is set in bin.
bool BloomLookup(const Bloom& bin, const bytesBacked& topic);

// The entry bits of b: for i = 0, 2, 4 of h = Keccak-256(b), bit (h[i] << 8 | h[i+1]) mod
// 2048 of a 2048-bit number; one to three bits are set.
mpz_class bloom9(std::span<const uint8_t> b);

}  // namespace corvex::core
