// The encodings that proofs are made of: a node of a live trie encoded the way the hasher
// stores it, children as their hash references or, below 32 bytes, embedded whole, and
// short keys in compact form.
//
// Thread safety: the hasher belongs to the calling thread; n is only read.
#pragma once

#include <cstdint>
#include <vector>

#include "chain/store/trie/hasher.h"
#include "chain/store/trie/node.h"

namespace corvex::trie {

// The encoding of full or short node n with its children collapsed, hashed with h (no
// database, so only hashes not cached yet are computed, into copies).
std::vector<uint8_t> encodeCollapsed(hasher& h, const NodePtr& n);

// Whether an encoding is stored on its own (and so referred to by its hash): 32 bytes or
// more.
inline bool storedOnItsOwn(const std::vector<uint8_t>& enc) { return enc.size() >= 32; }

}  // namespace corvex::trie
