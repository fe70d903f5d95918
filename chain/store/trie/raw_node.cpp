/*
 * Converts trie nodes between live form, the simplified form and RLP bytes. simplifyNode and
 * simplifyBlob both lead to the simplified form, one from a node tree and the other from its
 * encoding; expandNode leads back to live nodes, and encodeSimplified or EncodeRLP to bytes. The
 * conversions recurse through embedded children and stop at hash references, which are never
 * looked up here. Bad input or an unfit node kind ends the program through Fatal, so callers get
 * no error to handle.
 */
#include "chain/store/trie/raw_node.h"

#include <fmt/format.h>

#include <algorithm>

#include "chain/rlp/raw.h"
#include "chain/store/trie/encoding.h"
#include "platform/error/fatal.h"

namespace corvex::trie {
namespace {

constexpr size_t kRawHashLen = 32;
constexpr uint8_t kEmptyString = 0x80;

[[noreturn]] void NotLive() { Fatal("this should never end up in a live trie"); }

// An absent child must still write an item: in a list of 17 only the position tells which slot an
// item belongs to.
void EncodeSlot(const NodePtr& n, rlp::EncBuf& b) {
  if (n) {
    n->EncodeRLP(b);
  } else {
    b.AppendByte(kEmptyString);
  }
}

// What went wrong while taking a blob apart; the blob is ours, so it is fatal.
struct BlobError {
  // Held by reference, so a BlobError must not outlive the hash it was built from; simplifyBlob
  // makes one just for the duration of its call.
  const common::Hash& hash;
  // Being noreturn lets the parsers dereference a result right after "if (!x) fail(...)" without a
  // return in between.
  [[noreturn]] void operator()(const Error& e) const {
    Fatal(fmt::format("node {:x}: {}", hash, e.message()));
  }
  [[noreturn]] void operator()(std::string_view what) const {
    Fatal(fmt::format("node {:x}: {}", hash, what));
  }
};

// Declared ahead because SimplifyRef and SimplifyList call each other. SimplifyRef leaves
// leafValue null, so an embedded leaf gets its own copy of the value.
NodePtr SimplifyList(std::span<const uint8_t> buf, const BlobError& fail,
                     const NodePtr* leafValue = nullptr);

// One child reference: nothing, a hash or an embedded list.
NodePtr SimplifyRef(std::span<const uint8_t> buf, std::span<const uint8_t>* rest,
                    const BlobError& fail) {
  auto split = rlp::Split(buf);
  if (!split) fail(split.error());
  *rest = split->rest;
  if (split->kind == rlp::Kind::List) {
    // SimplifyList strips the list header itself, so it needs the item with its header, not
    // split->content. With 40 bytes in buf and 30 in rest, the item is the first 10.
    return SimplifyList(buf.first(buf.size() - split->rest.size()), fail);
  }
  if (split->content.empty() && split->kind == rlp::Kind::String) return nullptr;
  if (split->kind == rlp::Kind::String && split->content.size() == kRawHashLen) {
    return MakeNode<HashNode>(common::BytesToHash(split->content));
  }
  fail(fmt::format("invalid RLP string size {} (want 0 or 32)", split->content.size()));
}

NodePtr SimplifyList(std::span<const uint8_t> buf, const BlobError& fail,
                     const NodePtr* leafValue) {
  auto list = rlp::SplitList(buf);
  if (!list) fail(list.error());
  auto count = rlp::CountValues(list->content);
  if (!count) fail(count.error());
  std::span<const uint8_t> elems = list->content;
  if (*count == 2) {
    auto key = rlp::SplitString(elems);
    if (!key) fail(key.error());
    // The flag test below reads compact[0], so an empty key has to be stopped here.
    if (key->content.empty()) fail("empty compact key");
    std::vector<uint8_t> compact(key->content.begin(), key->content.end());
    // Bit 1 of the flag nibble marks a leaf, whose second item is its value.
    if (compact[0] & 0x20) {
      // A first byte of 0x35 has flag nibble 3, so bit 1 is set and this is a leaf; 0x16 has flag
      // nibble 1 and takes the child reference path below.
      auto val = rlp::SplitString(key->rest);
      if (!val) fail(val.error());
      // The order of the tests matters: the pointer, then what it points to, then the kind, before
      // asValue may treat the node as a value.
      if (leafValue && *leafValue && (*leafValue)->kind() == NodeKind::kValue &&
          std::ranges::equal(asValue(*leafValue)->value, val->content)) {
        return MakeNode<RawShortNode>(std::move(compact), *leafValue);
      }
      return MakeNode<RawShortNode>(
          std::move(compact),
          MakeNode<ValueNode>(std::vector<uint8_t>(val->content.begin(), val->content.end())));
    }
    std::span<const uint8_t> rest;
    NodePtr child = SimplifyRef(key->rest, &rest, fail);
    return MakeNode<RawShortNode>(std::move(compact), std::move(child));
  }
  if (*count == 17) {
    auto n = MakeNode<RawFullNode>();
    // Each round hands on the bytes after its item, so after 16 rounds elems starts at the value
    // item.
    for (size_t i = 0; i < 16; ++i) {
      std::span<const uint8_t> rest;
      n->Children[i] = SimplifyRef(elems, &rest, fail);
      elems = rest;
    }
    // The value is read as a plain string, not through SimplifyRef, which would take a 32-byte
    // value for a hash reference.
    auto val = rlp::SplitString(elems);
    if (!val) fail(val.error());
    // An empty value leaves slot 16 null, which encodes as the empty string again.
    if (!val->content.empty()) {
      n->Children[16] =
          MakeNode<ValueNode>(std::vector<uint8_t>(val->content.begin(), val->content.end()));
    }
    return n;
  }
  fail(fmt::format("invalid number of list elements: {}", *count));
}

// The direct encoder of encodeSimplified: Size gives an item's encoded length, Put
// writes it at out and returns the end.
size_t StringSize(std::span<const uint8_t> b) {
  // A single byte up to 0x7f is its own encoding: 0x7f takes one byte, while 0x80 needs a header
  // and takes two.
  if (b.size() == 1 && b[0] <= 0x7f) return 1;
  return rlp::detail::headsize(b.size()) + b.size();
}

uint8_t* PutString(uint8_t* out, std::span<const uint8_t> b) {
  if (b.size() == 1 && b[0] <= 0x7f) {
    *out = b[0];
    return out + 1;
  }
  // Up to 55 bytes the header is 0x80 plus the length; beyond that it is 0xb7 plus the number of
  // length bytes, then the length. 56 bytes give 0xb8 0x38.
  out += rlp::detail::puthead(out, 0x80, 0xb7, b.size());
  return std::copy(b.begin(), b.end(), out);
}

size_t PayloadSize(const Node* n);

size_t ItemSize(const Node* n) {
  if (!n) return 1;
  switch (n->kind()) {
    case NodeKind::kHash:
      return 1 + kRawHashLen;
    case NodeKind::kValue:
      return StringSize(static_cast<const ValueNode*>(n)->value);
    case NodeKind::kRaw:
      // The blob is already a whole encoded item, so no header is added.
      return static_cast<const RawNode*>(n)->blob.size();
    case NodeKind::kRawShort:
    case NodeKind::kRawFull: {
      size_t payload = PayloadSize(n);
      return rlp::detail::headsize(payload) + payload;
    }
    case NodeKind::kFull:
    case NodeKind::kShort:
      break;
  }
  unknownNodeType(n);
}

// Expects a RawShortNode or RawFullNode, since whatever is not the first is cast to the second. A
// full node with two hash children and 15 empty slots has 2 * 33 + 15 = 81 payload bytes, and
// ItemSize adds a two-byte header for 83.
size_t PayloadSize(const Node* n) {
  if (n->kind() == NodeKind::kRawShort) {
    const RawShortNode* rs = static_cast<const RawShortNode*>(n);
    return StringSize(rs->Key) + ItemSize(rs->Val.get());
  }
  size_t size = 0;
  for (const NodePtr& c : static_cast<const RawFullNode*>(n)->Children) size += ItemSize(c.get());
  return size;
}

// Writes without a bounds check, so out must have room for ItemSize(n) bytes. Each case has to
// produce exactly the length ItemSize counts for that kind; change the two together.
uint8_t* PutItem(uint8_t* out, const Node* n) {
  if (!n) {
    *out = kEmptyString;
    return out + 1;
  }
  switch (n->kind()) {
    case NodeKind::kHash: {
      const common::Hash& h = static_cast<const HashNode*>(n)->hash;
      *out++ = 0x80 + kRawHashLen;
      return std::copy(h.begin(), h.end(), out);
    }
    case NodeKind::kValue:
      return PutString(out, static_cast<const ValueNode*>(n)->value);
    case NodeKind::kRaw: {
      const std::vector<uint8_t>& blob = static_cast<const RawNode*>(n)->blob;
      return std::copy(blob.begin(), blob.end(), out);
    }
    case NodeKind::kRawShort: {
      const RawShortNode* rs = static_cast<const RawShortNode*>(n);
      out += rlp::detail::puthead(out, 0xc0, 0xf7, PayloadSize(n));
      out = PutString(out, rs->Key);
      return PutItem(out, rs->Val.get());
    }
    case NodeKind::kRawFull: {
      out += rlp::detail::puthead(out, 0xc0, 0xf7, PayloadSize(n));
      for (const NodePtr& c : static_cast<const RawFullNode*>(n)->Children)
        out = PutItem(out, c.get());
      return out;
    }
    case NodeKind::kFull:
    case NodeKind::kShort:
      break;
  }
  unknownNodeType(n);
}

}  // namespace

void unknownNodeType(const Node* n) {
  Fatal(fmt::format("unknown node type: {}", n ? n->TypeName() : "<nil>"));
}

void encodeSimplified(const NodePtr& n, std::vector<uint8_t>* out) {
  // A nested node's payload is sized twice (for its own header and its parent's); nested
  // nodes are embedded ones, under 32 bytes.
  out->resize(ItemSize(n.get()));
  uint8_t* end = PutItem(out->data(), n.get());
  // Catches a case where the sizing and writing functions have drifted apart.
  if (end != out->data() + out->size()) Fatal("simplified node: encoded size differs");
}

std::pair<const common::Hash*, bool> RawNode::cache() const { NotLive(); }
bool RawNode::canUnload(uint16_t, uint16_t) const { NotLive(); }
std::string RawNode::fstring(const std::string&) const { NotLive(); }
void RawNode::EncodeRLP(rlp::EncBuf& b) const { (void)b.Write(blob); }

std::pair<const common::Hash*, bool> RawShortNode::cache() const { NotLive(); }
bool RawShortNode::canUnload(uint16_t, uint16_t) const { NotLive(); }
std::string RawShortNode::fstring(const std::string&) const { NotLive(); }
void RawShortNode::EncodeRLP(rlp::EncBuf& b) const {
  // List opens the list and returns the handle that ListEnd needs; whatever is encoded between the
  // two becomes its content.
  size_t lh = b.List();
  b.EncodeString(Key);
  EncodeSlot(Val, b);
  b.ListEnd(lh);
}

std::pair<const common::Hash*, bool> RawFullNode::cache() const { NotLive(); }
bool RawFullNode::canUnload(uint16_t, uint16_t) const { NotLive(); }
std::string RawFullNode::fstring(const std::string&) const { NotLive(); }
void RawFullNode::EncodeRLP(rlp::EncBuf& b) const {
  size_t lh = b.List();
  for (const NodePtr& c : Children) EncodeSlot(c, b);
  b.ListEnd(lh);
}

NodePtr simplifyNode(const NodePtr& n) {
  if (!n) unknownNodeType(nullptr);
  switch (n->kind()) {
    case NodeKind::kShort: {
      const ShortNode* sn = asShort(n);
      // The key bytes are copied without conversion, so a key still in hex form would pass
      // unnoticed and encode wrongly.
      return std::make_shared<RawShortNode>(std::vector<uint8_t>(sn->Key.begin(), sn->Key.end()),
                                            simplifyNode(sn->Val));
    }
    case NodeKind::kFull: {
      const FullNode* fn = asFull(n);
      auto raw = std::make_shared<RawFullNode>();
      for (size_t i = 0; i < raw->Children.size(); ++i) {
        // Absent slots are skipped because simplifyNode treats null as fatal.
        if (fn->Children[i]) raw->Children[i] = simplifyNode(fn->Children[i]);
      }
      return raw;
    }
    case NodeKind::kValue:
    case NodeKind::kHash:
    case NodeKind::kRaw:
      return n;
    // Nodes already simplified are refused, so a tree must not be passed through twice.
    case NodeKind::kRawShort:
    case NodeKind::kRawFull:
      break;
  }
  unknownNodeType(n.get());
}

NodePtr simplifyBlob(const common::Hash& hash, std::span<const uint8_t> blob,
                     const NodePtr& leafValue) {
  return SimplifyList(blob, BlobError{hash}, &leafValue);
}

NodePtr expandNode(const common::Hash* hash, const NodePtr& n, uint16_t cachegen) {
  NodeFlag flags;
  if (hash) flags.hash = *hash;
  flags.gen = cachegen;
  if (!n) unknownNodeType(nullptr);
  switch (n->kind()) {
    case NodeKind::kRawShort: {
      const RawShortNode* rs = static_cast<const RawShortNode*>(n.get());
      // Compact bytes 0x20 0x12 become the nibbles 1, 2, 16, where 16 is the leaf terminator. The
      // nested call passes no hash but the same cachegen.
      return std::make_shared<ShortNode>(compactToHex(rs->Key),
                                         expandNode(nullptr, rs->Val, cachegen), flags);
    }
    case NodeKind::kRawFull: {
      const RawFullNode* rf = static_cast<const RawFullNode*>(n.get());
      auto fn = std::make_shared<FullNode>(flags);
      for (size_t i = 0; i < fn->Children.size(); ++i) {
        if (rf->Children[i]) fn->Children[i] = expandNode(nullptr, rf->Children[i], cachegen);
      }
      return fn;
    }
    // A hash reference stays unresolved; the trie loads it when a walk reaches it.
    case NodeKind::kValue:
    case NodeKind::kHash:
      return n;
    case NodeKind::kFull:
    case NodeKind::kShort:
    case NodeKind::kRaw:
      break;
  }
  unknownNodeType(n.get());
}

void gatherChildren(const NodePtr& n, std::vector<common::Hash>* out) {
  // Appends without clearing out or dropping duplicates: two slots with the same hash give two
  // entries.
  forEachChild(n, [out](const common::Hash& h) { out->push_back(h); });
}

}  // namespace corvex::trie
