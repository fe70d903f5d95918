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

// Helpers shared by the hex forms of this package.
namespace hex_internal {
// 0..15 for a hex digit of either case, -1 otherwise.
inline int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
inline bool Has0xPrefix(std::string_view s) {
  return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}
// Appends two digits per byte, lower or upper case.
void AppendHex(std::string& out, std::span<const uint8_t> b, bool upper = false);
}  // namespace hex_internal

}  // namespace corvex::common
