// The chain's block records: BlockHeader, Block (a header and its transactions),
// ExtendedBlock (a block with its place in the local block tree), Proposal (a proposed
// block with its proposer and votes) and BlockStatus, with their RLP, JSON and text
// forms, the header hash, the bytes a proposer signs, the checks and the transaction
// root.
//
// Header RLP form, a list of these items in this order (the two aggregates come last,
// unlike the fields):
//   ChainID, Epoch, Height, Parent, HCC [VoteSet, BlockHash], TxHash, ReceiptHash,
//   Bloom (256 bytes), StateHash, Timestamp (absent: 80), Proposer, Signature (absent: 80),
//   SentrixVotes  only when Height >= HeightHeaderSentrixVotes (absent: C0),
//   OstrelVotes   only when Height >= HeightHeaderOstrelVotes  (absent: C0).
// So a header has 12 items below 5877350, 13 from there to 10968060 and 14 from 10968061
// on. Peers hash and compare these bytes, so the layout must not change. A header made
// with RelayRecordForks (record_forks.h) follows the relay node's older build instead:
// 12 items below 50 and 14 from 50, through the same code.
//
// Block: [header, [tx...]]. ExtendedBlock: [block, [child hash...], status, flag].
// Proposal: [block, proposer, votes]. An absent header or block is written in its
// all-zero form (a 12-item header, no transactions), an absent vote set as C0.
//
// Ownership: a Block holds its header through a shared reference, and an ExtendedBlock
// its block; nothing here copies a header. The hash cache belongs to the header.
//
// Thread safety: plain records without locks. Hash() and String() of a header fill its
// hash cache, so a header shared between threads has its hash taken (or is only read
// through CalculateHash) before it is shared. Everything else that is const only reads.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chain/common/address.h"
#include "chain/common/bytes.h"
#include "chain/common/hash.h"
#include "chain/common/result.h"
#include "chain/common/string_format.h"
#include "chain/core/bloom.h"
#include "chain/core/ostrel.h"
#include "chain/core/record_forks.h"
#include "chain/core/sentrix.h"
#include "chain/core/vote.h"
#include "chain/crypto/keys/keys.h"
#include "chain/rlp/rlp.h"
#include "chain/store/trie/empty_root.h"
#include "platform/error/error.h"

namespace corvex::core {

// From this height on a header carries its Sentrix aggregate as item 13.
inline constexpr uint64_t HeightHeaderSentrixVotes = 5877350;
// From this height on a header carries its Ostrel aggregate as item 14.
inline constexpr uint64_t HeightHeaderOstrelVotes = 10968061;
static_assert(ChainNodeRecordForks.headerSentrixVotes == HeightHeaderSentrixVotes &&
              ChainNodeRecordForks.headerOstrelVotes == HeightHeaderOstrelVotes);

// The root of an empty trie, which is the transaction root of a block without
// transactions; the trie's own constant.
inline constexpr const common::Hash& EmptyRootHash = trie::emptyRoot;

// The root of the trie that holds txs[i] under the RLP form of i (0 is 80, 128 is 81 80).
// An empty item is a deletion for the trie, so it adds nothing to the root.
common::Hash CalculateRootHash(std::span<const common::Bytes> txs);

// A block's place in the local consensus: one byte. Values above 7 count as valid.
struct BlockStatus {
  uint8_t value = 0;

  constexpr BlockStatus() = default;
  constexpr explicit BlockStatus(uint8_t v) : value(v) {}
  friend constexpr bool operator==(BlockStatus, BlockStatus) = default;

  bool IsPending() const { return value == 0; }
  // Every value but pending (0), invalid (2) and disposed (7).
  bool IsValid() const { return value != 0 && value != 2 && value != 7; }
  bool IsInvalid() const { return value == 2 || value == 7; }
  bool IsCommitted() const { return value == 3; }
  bool IsFinalized() const { return value == 4 || value == 5 || value == 6; }
  bool IsDirectlyFinalized() const { return value == 4; }
  bool IsIndirectlyFinalized() const { return value == 5; }
  bool IsTrusted() const { return value == 6; }

  // An unsigned integer (0 is 80).
  Status EncodeRLP(rlp::Writer& w) const;
  Status DecodeRLP(rlp::Stream& s);
};

inline constexpr BlockStatus BlockStatusPending{0};
inline constexpr BlockStatus BlockStatusValid{1};
inline constexpr BlockStatus BlockStatusInvalid{2};
inline constexpr BlockStatus BlockStatusCommitted{3};
inline constexpr BlockStatus BlockStatusDirectlyFinalized{4};
inline constexpr BlockStatus BlockStatusIndirectlyFinalized{5};
inline constexpr BlockStatus BlockStatusTrusted{6};
inline constexpr BlockStatus BlockStatusDisposed{7};

struct BlockHeader {
  // A header of the chain node's form.
  BlockHeader() = default;
  // A header whose RLP form (and so its hash and sign bytes) follows *forks, which must
  // outlive the header (the sets of record_forks.h do). Copies keep the same heights.
  explicit BlockHeader(const RecordForks& forks) : forks_(&forks) {}

  std::string ChainID;
  uint64_t Epoch = 0;
  uint64_t Height = 0;  // also selects the RLP layout
  common::Hash Parent{};
  CommitCertificate HCC;
  std::shared_ptr<AggregatedVotes> SentrixVotes;       // may be absent
  std::shared_ptr<AggregatedOstrelVotes> OstrelVotes;  // may be absent
  common::Hash TxHash{};
  common::Hash ReceiptHash{};
  core::Bloom Bloom{};
  common::Hash StateHash{};
  std::optional<mpz_class> Timestamp;
  common::Address Proposer{};
  std::optional<crypto::Signature> Signature;

  // The RLP form above. Decoding fills the fields in item order and returns the first
  // item's error unchanged (the header is then partly filled and not to be used); it
  // never touches the hash cache.
  Status EncodeRLP(rlp::Writer& w) const;
  Status DecodeRLP(rlp::Stream& s);

  // Keccak-256 of the full RLP form, from the cache once taken. The cache is never
  // cleared: after changing a field of a header already hashed, call UpdateHash.
  common::Hash Hash() const;
  // Recomputes the hash, stores it in the cache and returns it.
  common::Hash UpdateHash();
  // The hash, computed afresh; the cache is left alone.
  common::Hash CalculateHash() const;
  // The RLP form with the signature item written as 80; the header is not changed. A
  // header that cannot be encoded (a negative Timestamp) gives no bytes, and its hash is
  // then the Keccak-256 of no bytes.
  common::Bytes SignBytes() const;
  void SetSignature(const crypto::Signature& sig) { Signature = sig; }

  // The first failing check (code 100000): "ChainID mismatch", "Parent is empty",
  // "HCC is empty", "Timestamp is missing", "Proposer is not specified", "Block is not
  // signed", "Signature verification failed".
  common::Result Validate(const std::string& chainID) const;

  // "{ChainID: <id>, Epoch: <n>, Hash: <hash>. Parent: <hash>, HCC: <hcc>, Height: <n>,
  // TxHash: <hash>, StateHash: <hash>, Timestamp: <n or <nil>>, Proposer: <address>}",
  // each value in its own text form; fills the hash cache.
  std::string String() const;

  // The fields' names as keys, in field order, without ReceiptHash and Bloom.
  nlohmann::ordered_json MarshalJSON() const;
  // Reads that form; members that are missing keep their values.
  Status UnmarshalJSON(const nlohmann::ordered_json& j);

  // Writes the header's keys into an object (the block and extended block forms
  // flatten them into their own objects).
  void AppendJSON(nlohmann::ordered_json& j) const;

  // The heights that choose the RLP form. SetForks clears the hash cache, since the
  // hash is taken over that form; *forks must outlive the header.
  const RecordForks& Forks() const { return *forks_; }
  void SetForks(const RecordForks& forks) {
    forks_ = &forks;
    hash_ = {};
  }

 private:
  Status EncodeTo(rlp::EncBuf& b, bool omitSignature) const;

  const RecordForks* forks_ = &ChainNodeRecordForks;  // never null
  mutable common::Hash hash_{};                       // the zero hash: not yet computed
};

struct Block {
  // Never null in a block made here; a null header reads as the all-zero header.
  std::shared_ptr<core::BlockHeader> BlockHeader = std::make_shared<core::BlockHeader>();
  std::vector<common::Bytes> Txs;  // each one transaction in its wire form

  // [header, [tx...]]. Decoding reads into a fresh header that follows the same record
  // forks as the header held before (the chain node's when there was none).
  Status EncodeRLP(rlp::Writer& w) const;
  Status DecodeRLP(rlp::Stream& s);

  // Appends txs, sets TxHash to the root of all transactions and ReceiptHash to
  // EmptyRootHash. The hash cache is left as it was.
  void AddTxs(std::span<const common::Bytes> txs);
  // The header checks, then "TxHash does not match" when the root of Txs differs.
  common::Result Validate(const std::string& chainID) const;

  // The header's operations; a null header gives the zero hash and no bytes.
  common::Hash Hash() const;
  common::Hash UpdateHash();
  common::Hash CalculateHash() const;
  common::Bytes SignBytes() const;
  void SetSignature(const crypto::Signature& sig);

  // "Block{Header: <header text or nil>, Txs: [hex hex]}", the transactions without "0x".
  std::string String() const;

  // The header's keys, then "transactions" as standard Base64 strings.
  nlohmann::ordered_json MarshalJSON() const;
  Status UnmarshalJSON(const nlohmann::ordered_json& j);
  void AppendJSON(nlohmann::ordered_json& j) const;
};

// "nil" for an absent block, else its text form.
std::string BlockString(const Block* b);

struct ExtendedBlock {
  std::shared_ptr<core::Block> Block;  // may be absent
  std::vector<common::Hash> Children;  // in the order in which they were linked
  BlockStatus Status;
  bool HasValidatorUpdate = false;

  // [block, [child...], status, flag]; an absent block is written as the empty block,
  // and decoding always makes one.
  corvex::Status EncodeRLP(rlp::Writer& w) const;
  corvex::Status DecodeRLP(rlp::Stream& s);

  // The block's header hash; the zero hash when there is no block.
  common::Hash Hash() const;
  // "0x" and the 64 lower-case hex digits of Hash.
  std::string ShortString() const;
  // "ExtendedBlock{Block: <block>, Parent: <hash>, Children: <hashes>, Status: <status>}",
  // each in its own text form.
  std::string String() const;

  // The block's keys at the top level (left out without a block), then "children",
  // "status", "HasValidatorUpdate" and "hash".
  nlohmann::ordered_json MarshalJSON() const;
  // Makes a block when any of its keys is there; "hash" is not read.
  corvex::Status UnmarshalJSON(const nlohmann::ordered_json& j);
};

struct Proposal {
  std::shared_ptr<core::Block> Block;  // decoding always makes one from a whole block
  common::Address ProposerID{};
  std::shared_ptr<VoteSet> Votes;  // absent is written C0; decoding always makes a set

  // "Proposal{block: <block or nil>, proposer: <address>, votes: <set or nil>}"
  std::string String() const;
};
CORVEX_RLP_RECORD(Proposal, "core.Proposal", Block, ProposerID, Votes);

CORVEX_RLP_NAME(BlockStatus, "core.BlockStatus");
CORVEX_RLP_NAME(BlockHeader, "core.BlockHeader");
CORVEX_RLP_NAME(Block, "core.Block");
CORVEX_RLP_NAME(ExtendedBlock, "core.ExtendedBlock");

}  // namespace corvex::core

template <>
struct fmt::formatter<corvex::core::BlockHeader>
    : corvex::common::StringFormatter<corvex::core::BlockHeader> {};
template <>
struct fmt::formatter<corvex::core::Block> : corvex::common::StringFormatter<corvex::core::Block> {
};
template <>
struct fmt::formatter<corvex::core::ExtendedBlock>
    : corvex::common::StringFormatter<corvex::core::ExtendedBlock> {};
template <>
struct fmt::formatter<corvex::core::Proposal>
    : corvex::common::StringFormatter<corvex::core::Proposal> {};
