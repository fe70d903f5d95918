// Keccak-256 in one call: the digest of the concatenation of any number of byte strings.
//
// Keccak256 and Keccak256Hash give the same 32 bytes as a common::Hash, which is a
// std::array<uint8_t, 32> and so serves wherever a 32-byte string is wanted. Both are
// inline over the sponge of chain/crypto/sha3. They live here, above both chain/common and
// the sponge, because chain/common hashes with the sponge (address checksums): the sponge
// library itself knows nothing of Hash, so the dependency runs one way.
//
// Thread safety: pure functions; any number of threads may call them.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>

#include "chain/common/hash.h"
#include "chain/crypto/sha3/sha3.h"

namespace corvex::crypto {

inline common::Hash Keccak256(std::span<const uint8_t> data) {
  common::Hash h{};
  Keccak256Digest(data, h.data());
  return h;
}

// Any number but one of byte strings (vectors, arrays, spans, Hash, Address, Bytes).
template <typename... Parts>
requires(sizeof...(Parts) != 1 && (std::is_convertible_v<const Parts&, std::span<const uint8_t>> &&
                                   ...)) common::Hash Keccak256(const Parts&... parts) {
  KeccakState s = NewKeccak256();
  (s.Write(std::span<const uint8_t>(parts)), ...);
  common::Hash h{};
  s.Read(std::span<uint8_t>(h.data(), h.size()));
  return h;
}

template <typename... Parts>
common::Hash Keccak256Hash(const Parts&... parts) {
  return Keccak256(parts...);
}

}  // namespace corvex::crypto
