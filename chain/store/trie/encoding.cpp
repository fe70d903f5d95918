/*
 * Converts trie keys between raw bytes, one nibble per element and the packed form. The Into
 * functions fill a caller's buffer, and keybytesToHex and hexToCompact wrap them with a fresh one.
 * Both packing directions drop the terminator before decodeNibbles pairs up the rest, so only the
 * compact form's flag can bring it back.
 */
#include "chain/store/trie/encoding.h"

#include "platform/error/fatal.h"

namespace corvex::trie {

void keybytesToHexInto(std::span<const uint8_t> key, Nibbles* out) {
  out->resize(key.size() * 2 + 1);
  uint8_t* nibbles = out->data();
  for (size_t i = 0; i < key.size(); ++i) {
    nibbles[i * 2] = key[i] >> 4;
    nibbles[i * 2 + 1] = key[i] & 0x0f;
  }
  nibbles[key.size() * 2] = kTerminator;
}

Nibbles keybytesToHex(std::span<const uint8_t> key) {
  Nibbles nibbles;
  keybytesToHexInto(key, &nibbles);
  return nibbles;
}

std::vector<uint8_t> hexToKeybytes(std::span<const uint8_t> hex) {
  if (hasTerm(hex)) hex = hex.first(hex.size() - 1);
  if (hex.size() % 2 != 0) Fatal("can't convert hex key of odd length");
  std::vector<uint8_t> key(hex.size() / 2);
  decodeNibbles(hex, key.data());
  return key;
}

void hexToCompactInto(std::span<const uint8_t> hex, std::vector<uint8_t>* out) {
  uint8_t terminator = 0;
  if (hasTerm(hex)) {
    terminator = 1;
    hex = hex.first(hex.size() - 1);
  }
  // hex must not view *out: this overwrites the buffer before the nibbles are read.
  out->assign(hex.size() / 2 + 1, 0);
  uint8_t* buf = out->data();
  buf[0] = static_cast<uint8_t>(terminator << 5);
  if (hex.size() % 2 == 1) {
    // Moving the first nibble into the flag byte leaves an even count, which decodeNibbles needs
    // because it ignores an unpaired last one: {1, 2, 3, 16} becomes 0x31 0x23.
    buf[0] |= 0x10 | hex[0];
    hex = hex.subspan(1);
  }
  decodeNibbles(hex, buf + 1);
}

std::vector<uint8_t> hexToCompact(std::span<const uint8_t> hex) {
  std::vector<uint8_t> out;
  hexToCompactInto(hex, &out);
  return out;
}

Nibbles compactToHex(std::span<const uint8_t> compact) {
  if (compact.empty()) Fatal("compactToHex of an empty compact key");
  // The expansion ends in a terminator whatever the flag says: 0x31 0x23 gives 3, 1, 2, 3, 16, and
  // dropping the flag leaves 1, 2, 3, 16.
  Nibbles base = keybytesToHex(compact);
  // The flag nibble: a value below 2 marks an extension, whose key has no terminator.
  if (base[0] < 2) base.pop_back();
  // Drop the flag, and the padding nibble of an even-length key.
  size_t chop = 2 - (base[0] & 1);
  base.erase(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(chop));
  return base;
}

void decodeNibbles(std::span<const uint8_t> nibbles, uint8_t* out) {
  for (size_t bi = 0, ni = 0; ni + 1 < nibbles.size(); bi += 1, ni += 2) {
    out[bi] = static_cast<uint8_t>(nibbles[ni] << 4 | nibbles[ni + 1]);
  }
}

size_t prefixLen(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

}  // namespace corvex::trie
