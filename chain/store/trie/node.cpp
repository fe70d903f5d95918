/*
 * Turns trie nodes into debug text and into RLP bytes. Both walks recurse from parent to child
 * through the virtual fstring and EncodeRLP, and end at hash nodes, value nodes or empty slots.
 * encodeNode starts the RLP walk on a fresh buffer.
 */
#include "chain/store/trie/node.h"

#include <fmt/format.h>

#include "platform/text/hex.h"

namespace corvex::trie {

const std::array<std::string_view, 17> indices = {"0", "1", "2", "3", "4", "5", "6", "7",   "8",
                                                  "9", "a", "b", "c", "d", "e", "f", "[17]"};

namespace {

// The shared encoding of an empty slot: the empty string.
constexpr uint8_t kNilValueNode = 0x80;

}  // namespace

std::string FullNode::fstring(const std::string& ind) const {
  std::string resp = fmt::format("[\n{}  ", ind);
  // Children and indices are read with the same i, so their lengths must match.
  for (size_t i = 0; i < Children.size(); ++i) {
    if (!Children[i]) {
      resp += fmt::format("{}: <nil> ", indices[i]);
    } else {
      resp += fmt::format("{}: {}", indices[i], Children[i]->fstring(ind + "  "));
    }
  }
  return resp + fmt::format("\n{}] ", ind);
}

std::string ShortNode::fstring(const std::string& ind) const {
  return fmt::format("{{{}: {}}} ", text::HexEncode(Key), Val ? Val->fstring(ind + "  ") : "<nil>");
}

std::string HashNode::fstring(const std::string&) const {
  return fmt::format("<{}> ", text::HexEncode(hash));
}

std::string ValueNode::fstring(const std::string&) const {
  return fmt::format("{} ", text::HexEncode(value));
}

void FullNode::EncodeRLP(rlp::EncBuf& b) const {
  size_t lh = b.List();
  for (const NodePtr& c : Children) {
    if (c) {
      // The child is written in place, whole; only a HashNode child comes out as a 32-byte
      // reference.
      c->EncodeRLP(b);
    } else {
      // Appended raw because 0x80 is already encoded; EncodeString would turn that byte into 0x81
      // 0x80.
      b.AppendByte(kNilValueNode);
    }
  }
  b.ListEnd(lh);
}

void ShortNode::EncodeRLP(rlp::EncBuf& b) const {
  size_t lh = b.List();
  // Key goes out as held, with no hex-to-compact conversion here.
  b.EncodeString(Key);
  if (Val) {
    Val->EncodeRLP(b);
  } else {
    b.AppendByte(kNilValueNode);
  }
  b.ListEnd(lh);
}

void HashNode::EncodeRLP(rlp::EncBuf& b) const { b.EncodeString(hash); }

// An empty value would encode as 0x80, just like an empty slot.
void ValueNode::EncodeRLP(rlp::EncBuf& b) const { b.EncodeString(value); }

std::vector<uint8_t> encodeNode(const Node* n) {
  rlp::EncBuf b;
  if (n) {
    n->EncodeRLP(b);
  } else {
    b.AppendByte(kNilValueNode);
  }
  return b.ToBytes();
}

}  // namespace corvex::trie
