// BlockStatus, ExtendedBlock and Proposal: their RLP and text forms.
#include <fmt/format.h>

#include "chain/core/block.h"

namespace corvex::core {

Status BlockStatus::EncodeRLP(rlp::Writer& w) const { return rlp::Encode(w, value); }

// No range check is made, so a value above 7 is kept as read.
Status BlockStatus::DecodeRLP(rlp::Stream& s) { return s.Decode(&value); }

Status ExtendedBlock::EncodeRLP(rlp::Writer& w) const {
  rlp::EncBuf own;
  rlp::EncBuf* b = w.AsEncBuf();
  if (b == nullptr) b = &own;
  size_t list = b->List();
  // An absent block is written as the empty block by the codec.
  corvex::Status st = rlp::Encode(*b, Block);
  if (st) st = rlp::Encode(*b, Children);
  // Writes the bare byte, the same item that BlockStatus::EncodeRLP produces and DecodeRLP reads
  // back.
  if (st) st = rlp::Encode(*b, Status.value);
  if (st) st = rlp::Encode(*b, HasValidatorUpdate);
  b->ListEnd(list);
  if (!st || b != &own) return st;
  return own.ToWriter(w);
}

Status ExtendedBlock::DecodeRLP(rlp::Stream& s) {
  if (auto r = s.List(); !r) return Fail(r.error());
  // The new block starts with a default header, so decoding follows the chain node's record forks
  // whatever forks the replaced block's header had.
  auto block = std::make_shared<core::Block>();
  corvex::Status st = s.Decode(block.get());
  // On failure the partly decoded block stays in place, while Children, Status and the flag keep
  // their earlier values.
  Block = std::move(block);
  if (!st) return st;
  if (auto e = s.Decode(&Children); !e) return e;
  if (auto e = s.Decode(&Status); !e) return e;
  if (auto e = s.Decode(&HasValidatorUpdate); !e) return e;
  return s.ListEnd();
}

common::Hash ExtendedBlock::Hash() const { return Block ? Block->Hash() : common::Hash{}; }

std::string ExtendedBlock::ShortString() const { return Hash().Hex(); }

std::string ExtendedBlock::String() const {
  std::string children = "[";
  // Hashes are joined without a separator; each is 0x and 64 digits, so they can still be told
  // apart.
  for (const common::Hash& c : Children) children += c.Hex();
  children += ']';
  common::Hash parent{};
  // Without a block or header, parent stays the zero hash and is printed as such.
  if (Block && Block->BlockHeader) parent = Block->BlockHeader->Parent;
  return fmt::format("ExtendedBlock{{Block: {}, Parent: {}, Children: {}, Status: {}}}",
                     BlockString(Block.get()), parent.Hex(), children, Status.value);
}

std::string Proposal::String() const {
  return fmt::format("Proposal{{block: {}, proposer: {}, votes: {}}}", BlockString(Block.get()),
                     ProposerID.Hex(), Votes ? Votes->String() : std::string("nil"));
}

}  // namespace corvex::core
