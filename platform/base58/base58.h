// base58btc: the Bitcoin alphabet "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz",
// big-endian, each leading zero byte written as a leading "1". Peer IDs are shown in it.
//
// The conversion is quadratic in the length, as every base conversion of this kind is; it
// works on 32-bit limbs holding five base-58 digits (58^5 < 2^32) to keep the constant small.
// Callers that read untrusted text bound its length first (a peer ID is under 100 characters).
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace corvex::base58 {

extern const Error kErrInvalidCharacter;  // "base58: invalid character"

std::string Encode(std::span<const uint8_t> data);
// Fails with kErrInvalidCharacter on any character outside the alphabet.
Expected<std::vector<uint8_t>> Decode(std::string_view text);

}  // namespace corvex::base58
