// SHA-256, the hash of hashed peer IDs and of secp256k1 signatures.
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace corvex::libp2p::crypto {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::span<const uint8_t> data);

}  // namespace corvex::libp2p::crypto
