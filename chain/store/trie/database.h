// NodeDatabase: the store a trie loads absent nodes from and the hasher writes nodes to.
//
// This is the seam between the trie and its node database (a write-back cache in front
// of a key-value store, built separately). An in-memory trie has none and never calls
// it: without a database the hasher unloads nothing, so a trie that starts empty never
// holds a hash node and never needs to resolve one.
//
// Thread safety: implementations are safe for use by many threads; insertNode takes the
// database's write lock for the one insert and node its read lock for the lookup only.
#pragma once

#include <cstdint>
#include <span>

#include "chain/common/hash.h"
#include "chain/store/database/database.h"
#include "chain/store/trie/node.h"

namespace corvex::trie {

class NodeDatabase {
 public:
  virtual ~NodeDatabase() = default;

  // The node stored under hash as a live node whose decoded nodes carry cachegen as
  // their generation, or null when the database does not have it.
  virtual NodePtr node(const common::Hash& hash, uint16_t cachegen) = 0;

  // Records a node the hasher has just stored under hash. blob is its RLP encoding as
  // the hasher made it (children as 32-byte hashes or embedded lists shorter than 32
  // bytes, short-node keys in compact form), so decoding the blob gives exactly the
  // collapsed node. blob is the hasher's reused buffer: it is valid only during the call.
  virtual void insertNode(const common::Hash& hash, std::span<const uint8_t> blob) = 0;
  // insertNode for a leaf (a short node whose child is a value), given the live value node
  // as well: a database may keep that node instead of a copy of its bytes, since value
  // nodes never change. value must stay alive during the call only. By default, insertNode.
  virtual void insertLeaf(const common::Hash& hash, std::span<const uint8_t> blob,
                          const NodePtr& value) {
    (void)value;
    insertNode(hash, blob);
  }

  // The key-value store the nodes are written to, which pruning counts references in and
  // deletes from; null for a database that has none.
  virtual database::Database* diskdb() const { return nullptr; }
};

}  // namespace corvex::trie
