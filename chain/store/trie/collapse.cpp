/*
 * Encodes one full or short node as an RLP list, with the hasher first reducing each child node to
 * a reference that WriteChild then writes in its proper form.
 */
#include "chain/store/trie/collapse.h"

#include <fmt/format.h>

#include "chain/rlp/encbuf.h"
#include "chain/store/trie/encoding.h"
#include "platform/error/fatal.h"

namespace corvex::trie {
namespace {

void WriteChild(hasher& h, const NodePtr& c, rlp::EncBuf& b) {
  if (!c) {
    // 0x80 is RLP's empty string: an absent child still fills its slot, so later children keep
    // their positions.
    b.AppendByte(0x80);
    return;
  }
  if (c->kind() == NodeKind::kValue) {
    c->EncodeRLP(b);
    return;
  }
  Ref r = h.hash(c, nullptr, false, false).hashed;
  switch (r.kind) {
    case Ref::kNone:
      b.AppendByte(0x80);
      return;
    case Ref::kHash:
      b.EncodeString(r.hash);
      return;
    // An embedded child is already a complete RLP item, so its bytes go in raw; EncodeString would
    // add a string header.
    case Ref::kEmbedded:
      (void)b.Write(r.embedded());
      return;
  }
}

}  // namespace

std::vector<uint8_t> encodeCollapsed(hasher& h, const NodePtr& n) {
  rlp::EncBuf b;
  switch (n->kind()) {
    case NodeKind::kShort: {
      const ShortNode* sn = asShort(n);
      size_t lh = b.List();
      b.EncodeString(hexToCompact(sn->Key));
      WriteChild(h, sn->Val, b);
      b.ListEnd(lh);
      break;
    }
    case NodeKind::kFull: {
      const FullNode* fn = asFull(n);
      size_t lh = b.List();
      for (const NodePtr& c : fn->Children) WriteChild(h, c, b);
      b.ListEnd(lh);
      break;
    }
    default:
      Fatal(fmt::format("{}: invalid node: {}", n->TypeName(), n->String()));
  }
  return b.ToBytes();
}

}  // namespace corvex::trie
