// Multihash: uvarint(hash code) ‖ uvarint(digest length) ‖ digest. Peer IDs and content keys
// use two codes: identity (0x00, the digest is the data itself) and sha2-256 (0x12, 32 bytes).
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/error/error.h"

namespace corvex::libp2p {

inline constexpr uint64_t kIdentityCode = 0x00;
inline constexpr uint64_t kSha2_256Code = 0x12;

extern const Error kErrMultihash;  // kind of "multihash: ..."

struct MultihashView {
  uint64_t code = 0;
  std::span<const uint8_t> digest;  // points into the parsed bytes
};

// The whole input must be one multihash: minimal uvarints, exactly `length` digest bytes.
Expected<MultihashView> ParseMultihash(std::span<const uint8_t> bytes);
std::vector<uint8_t> EncodeMultihash(uint64_t code, std::span<const uint8_t> digest);
// 12 20 ‖ SHA-256(data).
std::vector<uint8_t> Sha256Multihash(std::span<const uint8_t> data);

}  // namespace corvex::libp2p
