// Password-based key derivation: scrypt (RFC 7914) and PBKDF2 with HMAC-SHA-256 or
// HMAC-SHA-512.
//
// scrypt is our own: OpenSSL refuses N >= 2^(16r), which the published key files with
// r = 1 and N = 262144 need, so it cannot read them. Its PBKDF2 steps use OpenSSL.
// Memory is 128 * r * N bytes; parameters that would need more than kScryptMaxMemory
// are refused, so a crafted file cannot exhaust memory.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace corvex::kdf {

inline constexpr uint64_t kScryptMaxMemory = uint64_t{2} << 30;

Expected<std::vector<uint8_t>> Scrypt(std::span<const uint8_t> password,
                                      std::span<const uint8_t> salt, uint64_t N, uint64_t r,
                                      uint64_t p, size_t dkLen);
Expected<std::vector<uint8_t>> Pbkdf2Sha256(std::span<const uint8_t> password,
                                            std::span<const uint8_t> salt, uint64_t iterations,
                                            size_t dkLen);
Expected<std::vector<uint8_t>> Pbkdf2Sha512(std::span<const uint8_t> password,
                                            std::span<const uint8_t> salt, uint64_t iterations,
                                            size_t dkLen);

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace corvex::kdf
