/*
 * Converts hex text to bytes and back without reporting errors; FromHex only settles the prefix
 * and digit count and leaves the decoding to Hex2Bytes.
 */
#include "chain/common/hex.h"

#include "platform/text/hex.h"

namespace corvex::common {

std::vector<uint8_t> Hex2Bytes(std::string_view s) {
  std::vector<uint8_t> out;
  out.reserve(s.size() / 2);
  // Written as i + 1 < size() because size() - 1 would wrap around on empty text.
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    int hi = text::HexNibble(s[i]);
    int lo = text::HexNibble(s[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::vector<uint8_t> FromHex(std::string_view s) {
  if (hex_internal::Has0xPrefix(s)) s.remove_prefix(2);
  if (s.size() % 2 == 1) {
    std::string padded = "0";
    padded += s;
    return Hex2Bytes(padded);
  }
  return Hex2Bytes(s);
}

std::string Bytes2Hex(std::span<const uint8_t> b) { return text::HexEncode(b); }

}  // namespace corvex::common
