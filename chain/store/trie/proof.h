// Checking a proof made by Trie::Prove (or by any trie of the same form): a set of node
// encodings, each under its Keccak-256 hash, that leads from a root hash along a key's
// path.
//
// The proof comes from outside, so every record is checked against the hash it is
// looked up by before it is decoded, and every malformed record is refused with an
// error; nothing in it can stop the process.
//
// Thread safety: a pure function over the reader, which it only reads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "chain/common/hash.h"
#include "chain/store/trie/node_database.h"
#include "platform/error/error.h"

namespace corvex::trie {

// The value stored under key in the trie whose root hash is root, as proved by the
// records of proof; empty when the proof shows that key is absent. Errors:
//   "proof node <i> (hash <hex>) missing"          a record on the path is not there
//   "proof node <i> (hash <hex>) does not match"   a record's Keccak-256 is not its key
//   "bad proof node <i>: <decode error>"           a record is not a trie node
Expected<std::vector<uint8_t>> VerifyProof(const common::Hash& root, std::span<const uint8_t> key,
                                           DatabaseReader& proof);

}  // namespace corvex::trie
