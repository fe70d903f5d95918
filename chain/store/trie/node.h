// The four kinds of trie node, their cache flags, debug texts and RLP forms.
//
//   FullNode   a branch: Children[0..15] hold the subtrees whose keys continue with that
//              nibble, Children[16] the value of the key that ends here (or nothing).
//   ShortNode  an extension or a leaf: Key is a run of nibbles (hex form in a live trie,
//              ending in 16 for a leaf, whose Val is then a ValueNode); an extension's Val
//              is a FullNode or a HashNode.
//   HashNode   the 32-byte Keccak-256 digest standing for a node not held in memory.
//   ValueNode  a stored value; never empty in a live trie.
//
// RLP forms: a full node is the list of its 17 slots, an empty slot written as the empty
// string 0x80; a short node is the list [Key, Val]; a hash node is its 32 bytes as a
// string and a value node its bytes as a string. The flags are never encoded.
//
// Nodes are immutable once a trie can reach them: a change makes new nodes along its
// path and shares the rest, so one node may belong to several trie versions and its
// cached hash stays valid for its life. Only code that holds the sole reference to a
// node (the trie's own operations, see trie.cpp) may write into it.
//
// Thread safety: a node that is shared may be read from any number of threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chain/common/hash.h"
#include "chain/rlp/encbuf.h"
#include "chain/store/trie/encoding.h"
#include "chain/store/trie/node_alloc.h"

namespace corvex::trie {

class Node;
using NodePtr = std::shared_ptr<Node>;

// The last three are the node database's simplified forms (raw_node.h), which never
// belong to a live trie.
enum class NodeKind : uint8_t { kFull, kShort, kHash, kValue, kRaw, kRawShort, kRawFull };

// The cache state of a full or short node.
struct NodeFlag {
  // The node's hash once the hasher has computed it; only nodes whose encoding is hashed
  // (32 bytes or more, or the root) get one.
  std::optional<common::Hash> hash;
  // Cache generation in which the node was made or last touched.
  uint16_t gen = 0;
  // Set on every node an insert or delete makes; cleared once a node database has it.
  bool dirty = false;

  // A node may be replaced by its hash when it is clean and has gone untouched for at
  // least cachelimit generations (in 16-bit arithmetic, so the count wraps).
  bool canUnload(uint16_t cachegen, uint16_t cachelimit) const {
    return !dirty && static_cast<uint16_t>(cachegen - gen) >= cachelimit;
  }
};

class Node {
 public:
  explicit Node(NodeKind kind) : kind_(kind) {}
  virtual ~Node() = default;

  NodeKind kind() const { return kind_; }

  // The cached hash (null when there is none) and the dirty flag. Hash and value nodes
  // answer (none, dirty).
  virtual std::pair<const common::Hash*, bool> cache() const = 0;
  virtual bool canUnload(uint16_t cachegen, uint16_t cachelimit) const = 0;
  // The debug text, children indented by ind plus two blanks.
  virtual std::string fstring(const std::string& ind) const = 0;
  std::string String() const { return fstring(""); }
  // The kind's name in fatal messages ("*trie.fullNode", ...).
  virtual std::string_view TypeName() const = 0;
  // Appends the node's RLP form.
  virtual void EncodeRLP(rlp::EncBuf& b) const = 0;

 protected:
  Node(const Node&) = default;
  Node& operator=(const Node&) = default;

 private:
  NodeKind kind_;
};

class FullNode final : public Node {
 public:
  FullNode() : Node(NodeKind::kFull) {}
  explicit FullNode(NodeFlag f) : Node(NodeKind::kFull), flags(std::move(f)) {}

  std::array<NodePtr, 17> Children;
  NodeFlag flags;

  // A new node with the same fields (children shared).
  std::shared_ptr<FullNode> copy() const { return MakeNode<FullNode>(*this); }

  std::pair<const common::Hash*, bool> cache() const override {
    return {flags.hash ? &*flags.hash : nullptr, flags.dirty};
  }
  bool canUnload(uint16_t cachegen, uint16_t cachelimit) const override {
    return flags.canUnload(cachegen, cachelimit);
  }
  std::string fstring(const std::string& ind) const override;
  std::string_view TypeName() const override { return "*trie.fullNode"; }
  void EncodeRLP(rlp::EncBuf& b) const override;

  FullNode(const FullNode&) = default;
};

class ShortNode final : public Node {
 public:
  ShortNode(Nibbles key, NodePtr val, NodeFlag f)
      : Node(NodeKind::kShort), Key(std::move(key)), Val(std::move(val)), flags(std::move(f)) {}

  Nibbles Key;
  NodePtr Val;
  NodeFlag flags;

  std::shared_ptr<ShortNode> copy() const { return MakeNode<ShortNode>(*this); }

  std::pair<const common::Hash*, bool> cache() const override {
    return {flags.hash ? &*flags.hash : nullptr, flags.dirty};
  }
  bool canUnload(uint16_t cachegen, uint16_t cachelimit) const override {
    return flags.canUnload(cachegen, cachelimit);
  }
  std::string fstring(const std::string& ind) const override;
  std::string_view TypeName() const override { return "*trie.shortNode"; }
  void EncodeRLP(rlp::EncBuf& b) const override;

  ShortNode(const ShortNode&) = default;
};

class HashNode final : public Node {
 public:
  explicit HashNode(const common::Hash& h) : Node(NodeKind::kHash), hash(h) {}

  common::Hash hash;

  std::pair<const common::Hash*, bool> cache() const override { return {nullptr, true}; }
  bool canUnload(uint16_t, uint16_t) const override { return false; }
  std::string fstring(const std::string& ind) const override;
  std::string_view TypeName() const override { return "trie.hashNode"; }
  void EncodeRLP(rlp::EncBuf& b) const override;
};

class ValueNode final : public Node {
 public:
  explicit ValueNode(std::vector<uint8_t> v) : Node(NodeKind::kValue), value(std::move(v)) {}

  std::vector<uint8_t> value;

  std::pair<const common::Hash*, bool> cache() const override { return {nullptr, true}; }
  bool canUnload(uint16_t, uint16_t) const override { return false; }
  std::string fstring(const std::string& ind) const override;
  std::string_view TypeName() const override { return "trie.valueNode"; }
  void EncodeRLP(rlp::EncBuf& b) const override;
};

// Views of a node of a known kind (the caller has checked kind()).
inline FullNode* asFull(const NodePtr& n) { return static_cast<FullNode*>(n.get()); }
inline ShortNode* asShort(const NodePtr& n) { return static_cast<ShortNode*>(n.get()); }
inline HashNode* asHash(const NodePtr& n) { return static_cast<HashNode*>(n.get()); }
inline ValueNode* asValue(const NodePtr& n) { return static_cast<ValueNode*>(n.get()); }

// The RLP form of n as a new byte string (n may be null: the empty string 0x80).
std::vector<uint8_t> encodeNode(const Node* n);

// The label of slot i in a full node's text: "0".."9", "a".."f", and "[17]" for slot 16.
extern const std::array<std::string_view, 17> indices;

}  // namespace corvex::trie
