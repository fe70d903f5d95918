// Multibase text: one prefix character naming the base, then the encoded bytes. The stack
// writes "b" (RFC 4648 base32, lower case, no padding), the default for CIDv1, and reads "b"
// and "z" (base58btc).
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace corvex::libp2p {

extern const Error kErrMultibase;  // kind of "multibase: ..."

// RFC 4648 base32, lower case, no padding.
std::string Base32Encode(std::span<const uint8_t> data);
// The inverse; refuses upper case, padding, and left-over bits that are not zero (so each
// byte string has exactly one text).
Expected<std::vector<uint8_t>> Base32Decode(std::string_view text);

// "b" ‖ base32.
std::string MultibaseEncode(std::span<const uint8_t> data);
// Text with a "b" or "z" prefix.
Expected<std::vector<uint8_t>> MultibaseDecode(std::string_view text);

}  // namespace corvex::libp2p
