// NodeType: the kind of a chain node, as a node announces it in the peer handshake.
//
// A node's own type is the setting node.type; a peer's is what it announced. Every
// operation with a skipNimbarNode flag leaves out the peers of type NodeTypeNimbarNode
// and keeps all others, types 0 and 1 alike: SkipsPeer is that one rule.
//
// The type is a signed machine word so that any number a peer sends is a value of it.
//
// Thread safety: constants and a pure function.
#pragma once

#include <cstdint>

namespace corvex::common {

enum NodeType : int64_t {
  NodeTypeInvalid = 0,
  NodeTypeBlockchainNode = 1,
  NodeTypeNimbarNode = 2,
};

// Whether an operation called with this skipNimbarNode flag leaves out a peer of type t.
constexpr bool SkipsPeer(bool skipNimbarNode, NodeType t) {
  return skipNimbarNode && t == NodeTypeNimbarNode;
}

}  // namespace corvex::common
