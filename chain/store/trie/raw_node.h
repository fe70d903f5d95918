// The simplified node forms that the node database keeps in its cache, and the
// conversions between them and live nodes.
//
//   RawNode       an encoding kept exactly as it was inserted (InsertBlob)
//   RawShortNode  Key in compact (hex-prefix) form, Val a value, a hash reference or an
//                 embedded simplified node; encodes as the list [Key, Val]
//   RawFullNode   17 slots (16 children, then the value slot); encodes as a list of 17
//                 items, an absent slot as the empty string
//
// Inside these forms a child stored on its own is a HashNode and a value a ValueNode, so
// the encoding of a simplified node is, byte for byte, the encoding the hasher made. They
// are nodes (so a slot can hold any of them) but never belong to a live trie: their
// cache, canUnload and fstring end the program with "this should never end up in a live
// trie".
//
// Thread safety: immutable once made; any number of threads may read one.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "chain/common/hash.h"
#include "chain/store/trie/node.h"

namespace corvex::trie {

class RawNode final : public Node {
 public:
  explicit RawNode(std::vector<uint8_t> b) : Node(NodeKind::kRaw), blob(std::move(b)) {}

  std::vector<uint8_t> blob;

  std::pair<const common::Hash*, bool> cache() const override;
  bool canUnload(uint16_t, uint16_t) const override;
  std::string fstring(const std::string&) const override;
  std::string_view TypeName() const override { return "trie.rawNode"; }
  void EncodeRLP(rlp::EncBuf& b) const override;
};

class RawShortNode final : public Node {
 public:
  RawShortNode(std::vector<uint8_t> key, NodePtr val)
      : Node(NodeKind::kRawShort), Key(std::move(key)), Val(std::move(val)) {}

  std::vector<uint8_t> Key;  // compact form
  NodePtr Val;

  std::pair<const common::Hash*, bool> cache() const override;
  bool canUnload(uint16_t, uint16_t) const override;
  std::string fstring(const std::string&) const override;
  std::string_view TypeName() const override { return "*trie.rawShortNode"; }
  void EncodeRLP(rlp::EncBuf& b) const override;
};

class RawFullNode final : public Node {
 public:
  RawFullNode() : Node(NodeKind::kRawFull) {}

  std::array<NodePtr, 17> Children;

  std::pair<const common::Hash*, bool> cache() const override;
  bool canUnload(uint16_t, uint16_t) const override;
  std::string fstring(const std::string&) const override;
  std::string_view TypeName() const override { return "trie.rawFullNode"; }
  void EncodeRLP(rlp::EncBuf& b) const override;
};

// The simplified form of a collapsed node (short keys already compact, children hash
// references, values or embedded collapsed nodes). Value nodes, hash references and
// RawNode blobs stay as they are; any other kind (null included) ends the program with
// "unknown node type: <type>".
NodePtr simplifyNode(const NodePtr& n);

// The simplified form of an encoding the hasher made (see NodeDatabase::insertNode). The
// encoding is this program's own: one that does not parse ends the program with
// "node <hash hex>: <error>". leafValue, when given for the encoding of a leaf, is its
// value node: the simplified leaf holds it instead of a copy when the bytes are the same.
NodePtr simplifyBlob(const common::Hash& hash, std::span<const uint8_t> blob,
                     const NodePtr& leafValue = nullptr);

// The live node for a simplified one: keys back to hex form, hash (may be null) and
// cachegen in the flags of the outermost node, every node clean. Nested nodes get no
// hash. Value nodes and hash references are returned as they are; any other kind ends
// the program with "unknown node type: <type>".
NodePtr expandNode(const common::Hash* hash, const NodePtr& n, uint16_t cachegen);

// Appends the hashes a simplified node refers to by hash: a short node's Val, a full
// node's slots 0 to 15 (not the value slot), in slot order, looking into embedded nodes.
// Values and absent slots give nothing; any other kind (a RawNode included, whose
// references only Database::Reference records) ends the program with "unknown node
// type: <type>".
void gatherChildren(const NodePtr& n, std::vector<common::Hash>* out);

// gatherChildren without the list: f(hash) for each hash it would append, in that order.
template <class F>
void forEachChild(const NodePtr& n, F&& f);

// The RLP encoding of a simplified node (or a RawNode's blob), into *out (replaced):
// byte for byte what EncodeRLP gives, written straight into one buffer.
void encodeSimplified(const NodePtr& n, std::vector<uint8_t>* out);

[[noreturn]] void unknownNodeType(const Node* n);

template <class F>
void forEachChild(const NodePtr& n, F&& f) {
  if (!n) return;  // an absent slot
  switch (n->kind()) {
    case NodeKind::kRawShort:
      forEachChild(static_cast<const RawShortNode*>(n.get())->Val, f);
      return;
    case NodeKind::kRawFull: {
      const RawFullNode* rf = static_cast<const RawFullNode*>(n.get());
      for (size_t i = 0; i < 16; ++i) forEachChild(rf->Children[i], f);
      return;
    }
    case NodeKind::kHash:
      f(static_cast<const HashNode*>(n.get())->hash);
      return;
    case NodeKind::kValue:
      return;
    case NodeKind::kFull:
    case NodeKind::kShort:
    case NodeKind::kRaw:
      break;
  }
  unknownNodeType(n.get());
}

}  // namespace corvex::trie
