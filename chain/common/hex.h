// Lenient hex conversions of the common package: FromHex, Hex2Bytes and Bytes2Hex.
//
// These never fail: text that is not hex decodes only up to the first bad pair and the
// rest is ignored. The strict "0x" forms with errors are in hexutil.h.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvex::common {

// Drops a leading "0x"/"0X" (when s has at least 2 characters), puts one "0" in front of an
// odd digit count, then Hex2Bytes.
std::vector<uint8_t> FromHex(std::string_view s);
// The bytes of the digit pairs (either case) up to the first pair holding a non-hex
// character; a trailing single digit is dropped.
std::vector<uint8_t> Hex2Bytes(std::string_view s);
// Two lower-case digits per byte, no prefix.
std::string Bytes2Hex(std::span<const uint8_t> b);

// Helpers shared by the hex forms of this package (the digits themselves are
// platform/text/hex.h's).
namespace hex_internal {
inline bool Has0xPrefix(std::string_view s) {
  return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}
}  // namespace hex_internal

}  // namespace corvex::common
