// The three forms of a trie key.
//
//   key bytes: what callers pass in, any byte string.
//   hex:       one nibble per element, the high nibble of each key byte first, then the
//              terminator 16. A key of n bytes gives 2n+1 elements; the empty key gives
//              the single element 16. Every key inside a live trie is in this form.
//   compact:   the hex-prefix form that stored short nodes carry. The first nibble is a
//              flag (bit 1: the key ends in the terminator, i.e. the node is a leaf;
//              bit 0: the number of nibbles is odd), then the nibbles two to a byte:
//                0x00 + pairs          extension, even number of nibbles
//                0x1n + pairs          extension, odd (n is the first nibble)
//                0x20 + pairs          leaf, even
//                0x3n + pairs          leaf, odd
//
// None of these functions changes its input; each returns a new byte string.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "chain/store/trie/nibbles.h"

namespace corvex::trie {

inline constexpr uint8_t kTerminator = 16;

// Key bytes to hex form (2n+1 elements, the last one 16).
Nibbles keybytesToHex(std::span<const uint8_t> key);
// The same into *out, replacing its contents (for callers that reuse one buffer).
void keybytesToHexInto(std::span<const uint8_t> key, Nibbles* out);

// Hex form back to key bytes, dropping a terminator first. An odd number of nibbles left
// is a broken invariant: the program ends with "can't convert hex key of odd length".
std::vector<uint8_t> hexToKeybytes(std::span<const uint8_t> hex);

// Hex form to compact form, and back.
std::vector<uint8_t> hexToCompact(std::span<const uint8_t> hex);
// Writes the compact form of hex to *out (replacing its contents); the hasher's form that
// reuses one buffer.
void hexToCompactInto(std::span<const uint8_t> hex, std::vector<uint8_t>* out);
// compact must not be empty (an empty compact key has no flag nibble; the node decoder
// refuses it before calling this).
Nibbles compactToHex(std::span<const uint8_t> compact);

// Packs an even number of nibbles into bytes: out[i] = nibbles[2i] << 4 | nibbles[2i+1].
// out must hold nibbles.size() / 2 bytes.
void decodeNibbles(std::span<const uint8_t> nibbles, uint8_t* out);

// The number of leading elements in which a and b agree.
size_t prefixLen(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Whether hex is not empty and ends with the terminator.
inline bool hasTerm(std::span<const uint8_t> hex) {
  return !hex.empty() && hex.back() == kTerminator;
}

}  // namespace corvex::trie
