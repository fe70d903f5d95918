/*
 * Encoding writes through a digit table and decoding is all or nothing; both HexEncode forms end
 * in AppendHex, which starts behind whatever the string already holds.
 */
#include "platform/text/hex.h"

namespace corvex::text {

void AppendHex(std::string& out, std::span<const uint8_t> bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  for (uint8_t v : bytes) {
    // High nibble first: 0xab gives digits[10] and digits[11], "ab".
    out[at++] = digits[v >> 4];
    out[at++] = digits[v & 15];
  }
}

std::string HexEncode(std::span<const uint8_t> bytes, bool upper) {
  std::string out;
  AppendHex(out, bytes, upper);
  return out;
}

std::string HexEncode(std::string_view bytes, bool upper) {
  return HexEncode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
      upper);
}

std::optional<std::vector<uint8_t>> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); i++) {
    int hi = HexNibble(hex[2 * i]);
    int lo = HexNibble(hex[2 * i + 1]);
    // Checked before the shift, since HexNibble's -1 would otherwise be packed into a byte; one
    // bad digit discards the whole result.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace corvex::text
