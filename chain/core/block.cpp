// Block: its RLP form, the transaction root, AddTxs, the checks and the text form.
#include "chain/core/block.h"

#include <fmt/format.h>

#include "chain/common/hex.h"
#include "chain/store/trie/trie.h"

namespace corvex::core {

namespace {

// The RLP form of i as an unsigned integer: 80 for 0, the byte itself below 128, else
// 80 + length and the big-endian bytes.
std::vector<uint8_t> IndexKey(uint64_t i) {
  if (i == 0) return {0x80};
  if (i < 0x80) return {static_cast<uint8_t>(i)};
  std::vector<uint8_t> key;
  int n = 0;
  // Counts the significant bytes, 8 at most: 300 is 01 2C, so n is 2 and the key is 82 01 2C.
  for (uint64_t v = i; v != 0; v >>= 8) ++n;
  key.reserve(1 + n);
  key.push_back(static_cast<uint8_t>(0x80 + n));
  for (int k = n - 1; k >= 0; --k) key.push_back(static_cast<uint8_t>(i >> (8 * k)));
  return key;
}

// One shared zero header, made on first use, lets Validate bind a reference without copying a
// header.
const BlockHeader& ZeroHeader() {
  static const BlockHeader zero;
  return zero;
}

}  // namespace

common::Hash CalculateRootHash(std::span<const common::Bytes> txs) {
  trie::Trie t;
  for (size_t i = 0; i < txs.size(); ++i) {
    // The key is the position, so reordering transactions changes the root even when their bytes
    // are the same.
    t.Update(IndexKey(i), std::vector<uint8_t>(txs[i].begin(), txs[i].end()));
  }
  return t.Hash();
}

Status Block::EncodeRLP(rlp::Writer& w) const {
  rlp::EncBuf own;
  // A writer backed by an encoding buffer gets the list appended in place; for another one the
  // list is built in own and handed over at the end, so a failed encoding never reaches it.
  rlp::EncBuf* b = w.AsEncBuf();
  if (b == nullptr) b = &own;
  size_t list = b->List();
  // A null header is written in its all-zero form by the codec.
  Status st = rlp::Encode(*b, BlockHeader);
  if (st) st = rlp::Encode(*b, Txs);
  b->ListEnd(list);
  if (!st || b != &own) return st;
  return own.ToWriter(w);
}

Status Block::DecodeRLP(rlp::Stream& s) {
  if (auto r = s.List(); !r) return Fail(r.error());
  auto header = std::make_shared<core::BlockHeader>(BlockHeader ? BlockHeader->Forks()
                                                                : ChainNodeRecordForks);
  Status st = s.Decode(header.get());
  // Installed before the status check, so a failed decode leaves a partly filled header beside the
  // old Txs. The previous header object is not modified, which matters to others sharing it.
  BlockHeader = std::move(header);
  if (!st) return st;
  if (auto e = s.Decode(&Txs); !e) return e;
  return s.ListEnd();
}

// The root is rebuilt over all of Txs, not just the added ones. txs must not view this block's own
// Txs, because insert may move them.
void Block::AddTxs(std::span<const common::Bytes> txs) {
  if (!BlockHeader) BlockHeader = std::make_shared<core::BlockHeader>();
  Txs.insert(Txs.end(), txs.begin(), txs.end());
  BlockHeader->TxHash = CalculateRootHash(Txs);
  BlockHeader->ReceiptHash = EmptyRootHash;
}

common::Result Block::Validate(const std::string& chainID) const {
  const core::BlockHeader& h = BlockHeader ? *BlockHeader : ZeroHeader();
  if (common::Result r = h.Validate(chainID); r.IsError()) return r;
  // Rebuilding the trie is left until the header has passed, so a bad header costs no hashing of
  // transactions.
  if (CalculateRootHash(Txs) != h.TxHash) return common::Result::Errorf("TxHash does not match");
  return common::OK();
}

common::Hash Block::Hash() const { return BlockHeader ? BlockHeader->Hash() : common::Hash{}; }

common::Hash Block::UpdateHash() {
  return BlockHeader ? BlockHeader->UpdateHash() : common::Hash{};
}

common::Hash Block::CalculateHash() const {
  return BlockHeader ? BlockHeader->CalculateHash() : common::Hash{};
}

common::Bytes Block::SignBytes() const {
  return BlockHeader ? BlockHeader->SignBytes() : common::Bytes{};
}

// The signature is part of the header hash but not of the sign bytes. Setting it therefore leaves
// SignBytes unchanged, while a hash cached earlier needs UpdateHash.
void Block::SetSignature(const crypto::Signature& sig) {
  if (!BlockHeader) BlockHeader = std::make_shared<core::BlockHeader>();
  BlockHeader->SetSignature(sig);
}

// Although const, this fills the header's hash cache through BlockHeader::String.
std::string Block::String() const {
  std::string txs = "[";
  for (size_t i = 0; i < Txs.size(); ++i) {
    if (i > 0) txs += ' ';
    txs += common::Bytes2Hex(Txs[i]);
  }
  txs += ']';
  return fmt::format("Block{{Header: {}, Txs: {}}}",
                     BlockHeader ? BlockHeader->String() : std::string("nil"), txs);
}

std::string BlockString(const Block* b) { return b ? b->String() : std::string("nil"); }

}  // namespace corvex::core
