// emptyRoot: the root hash of the empty trie, the one definition that the trie and the chain
// records (a block's transaction and receipt roots) share.
//
// It is the Keccak-256 of the RLP empty string (the single byte 0x80):
// 56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421. A constant, so it is
// ready before any start-up code of another file runs.
//
// Thread safety: an immutable constant.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chain/common/hash.h"

namespace corvex::trie {

inline constexpr common::Hash emptyRoot = [] {
  constexpr uint8_t root[32] = {0x56, 0xe8, 0x1f, 0x17, 0x1b, 0xcc, 0x55, 0xa6, 0xff, 0x83, 0x45,
                                0xe6, 0x92, 0xc0, 0xf8, 0x6e, 0x5b, 0x48, 0xe0, 0x1b, 0x99, 0x6c,
                                0xad, 0xc0, 0x01, 0x62, 0x2f, 0xb5, 0xe3, 0x63, 0xb4, 0x21};
  common::Hash h;
  for (size_t i = 0; i < h.size(); ++i) h[i] = root[i];
  return h;
}();

}  // namespace corvex::trie
