// NodeIterator: a pre-order walk over the nodes of a trie, loading hash references
// through the trie's node database one node at a time, only when the walk reaches them.
//
//   auto it = trie.NodeIterator({});
//   while (it->Next(true)) {
//     if (it->Leaf()) use(it->LeafKey(), it->LeafBlob());
//   }
//   if (auto err = it->Error()) ...;
//
// Positions and paths: a full node hands out its children in slot order 0 to 16 and
// each adds its slot number to the path (16 for the value slot); a short node's child adds
// the short node's key nibbles, which end with the terminator 16 when the child is a
// value. A position is a leaf when its path ends with 16: a value stored under a short
// node gives two positions, the short node and then its value.
//
// Next(false) skips the children of the current position. A node that cannot be loaded
// stops the walk: Next gives false, Error gives the MissingNodeError, and a later
// Next(true) tries the same child again. After the last position Next gives false for
// good and Error gives none.
//
// Thread safety: an iterator belongs to one thread. It reads the trie's nodes while it
// runs, so the trie is neither changed nor used from another thread meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "chain/common/hash.h"
#include "platform/error/error.h"

namespace corvex::trie {

class Trie;

// "end of iteration": the iterator has passed its last position.
extern const Error errIteratorEnd;

class NodeIterator {
 public:
  virtual ~NodeIterator() = default;
  // What stopped the iterator: none at the normal end.
  virtual corvex::Error Error() const = 0;
  // The current node's hash; all zero for embedded nodes, values, the root of an empty
  // trie, and before the first position.
  virtual common::Hash Hash() const = 0;
  // Whether the current path ends with the terminator (the position holds a value).
  virtual bool Leaf() const = 0;
  // At a leaf only (elsewhere "not at leaf" ends the program): its value, its key bytes,
  // and the encodings that prove it, root first (nodes embedded in their parent are part
  // of its encoding and not listed).
  virtual std::vector<uint8_t> LeafBlob() const = 0;
  virtual std::vector<uint8_t> LeafKey() const = 0;
  virtual std::vector<std::vector<uint8_t>> LeafProof() const = 0;
  // Moves to the next position, into the current one's children when descend is set;
  // false when there is none or a node could not be loaded.
  virtual bool Next(bool descend) = 0;
  // The hash of the nearest ancestor that has one; all zero before the first position.
  virtual common::Hash Parent() const = 0;
  // The nibble path of the current position.
  virtual std::vector<uint8_t> Path() const = 0;
};

// An iterator on *t positioned before the first position at or after start (key bytes).
// *t must outlive it.
std::unique_ptr<NodeIterator> newNodeIterator(Trie* t, std::span<const uint8_t> start);

}  // namespace corvex::trie
