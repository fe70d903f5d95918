// Decoding stored trie nodes (the RLP forms of node.h, with compact keys) back into live
// nodes. The node database feeds it records read from disk, so every malformed input is
// refused with an error and never stops the process, except through mustDecodeNode.
//
// Error texts:
//   "unexpected EOF"                                       empty input
//   "decode error: <e>"                                    the input is not an RLP list
//   "invalid number of list elements: <n>"                 a list of neither 2 nor 17 items
//   "invalid value node: <e>"                              a leaf's value is not a string
//   "oversized embedded node (size is <n> bytes, want size < 32)"
//   "invalid RLP string size <n> (want 0 or 32)"           a child reference of another length
//   "empty compact key"                                    a short node whose key is empty
// Errors inside a node are wrapped with the path to them, innermost label first:
// "short", "val" (a short node's child), "full", "[i]" (slot i of a full node), e.g.
// "invalid RLP string size 31 (want 0 or 32) (decode path: [3]<-full<-val<-short)".
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>

#include "chain/common/hash.h"
#include "chain/store/trie/node.h"
#include "platform/error/error.h"

namespace corvex::trie {

// The node encoded at the start of buf. hash (may be null) becomes its cached hash and
// cachegen its generation; decoded nodes are clean. Bytes after the first item are
// ignored.
Expected<NodePtr> decodeNode(const common::Hash* hash, std::span<const uint8_t> buf,
                             uint16_t cachegen);

// decodeNode of a record this program wrote itself: a failure is a broken invariant and
// ends the program with "node <hash hex>: <error>".
NodePtr mustDecodeNode(const common::Hash* hash, std::span<const uint8_t> buf, uint16_t cachegen);

}  // namespace corvex::trie
