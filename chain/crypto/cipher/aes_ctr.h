// AES in CTR mode, the one operation that both encrypts and decrypts (XOR with the key
// stream). The 16-byte IV is the first counter block; the whole 128-bit block counts up,
// wrapping modulo 2^128. Key sizes 16 (AES-128) and 32 (AES-256).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/error/error.h"

namespace corvex::crypto {

Expected<std::vector<uint8_t>> AesCtrXor(std::span<const uint8_t> key,
                                         std::span<const uint8_t> iv,
                                         std::span<const uint8_t> in);

}  // namespace corvex::crypto
