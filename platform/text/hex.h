// Hex digits of bytes, two per byte, and back: the one hex codec below the suite's own
// forms ("0x" texts, lenient decoders, JSON) that are written on top of it.
//
//   text::HexEncode(bytes)          "00ff10"
//   text::HexEncode(bytes, true)    "00FF10"
//   text::HexDecode("00FF10")       {0x00, 0xff, 0x10}; nullopt for an odd length or a
//                                   character that is no hex digit (no "0x" is skipped)
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvex::text {

// 0..15 for a hex digit of either case, -1 otherwise.
constexpr int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends two digits per byte, lower or upper case.
void AppendHex(std::string& out, std::span<const uint8_t> bytes, bool upper = false);
std::string HexEncode(std::span<const uint8_t> bytes, bool upper = false);
std::string HexEncode(std::string_view bytes, bool upper = false);

std::optional<std::vector<uint8_t>> HexDecode(std::string_view hex);

}  // namespace corvex::text
