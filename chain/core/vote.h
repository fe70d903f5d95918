// Vote, VoteSet and CommitCertificate: a validator's secp256k1-signed vote on a block, the
// set of votes gathered on blocks, and the certificate a block header carries.
//
// A vote signs [Block, 0, Epoch, ID, empty]: the height is left out of the signed bytes,
// so a signature stays valid whatever Height says, while the vote's hash covers every
// field. A set holds at most one vote per (ID, Block, Epoch); a later vote with the same
// triple replaces the earlier one.
//
// RLP: a Vote is [Block, Height, Epoch, ID, Signature] (an absent signature is the empty
// string and decodes as a present, empty one); a VoteSet is the list of its votes in the
// order of Votes(); a CommitCertificate is [Votes, BlockHash], an absent set written as
// the empty list and always decoded as a set. Votes from peers are decoded unchecked;
// Validate checks them.
//
// Thread safety: plain records without locks; a record is changed by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "chain/common/address.h"
#include "chain/common/bytes.h"
#include "chain/common/hash.h"
#include "chain/common/result.h"
#include "chain/common/string_format.h"
#include "chain/crypto/keys/keys.h"
#include "chain/rlp/rlp.h"
#include "platform/error/error.h"

namespace corvex::core {

class ValidatorSet;

struct Vote {
  common::Hash Block;   // the block voted for
  uint64_t Height = 0;  // that block's height; not signed
  uint64_t Epoch = 0;
  common::Address ID;  // the voter
  std::optional<crypto::Signature> Signature;

  // The RLP of [Block, 0, Epoch, ID, no signature]; empty if that cannot be encoded.
  common::Bytes SignBytes() const;
  // Signs SignBytes (Keccak-256, then a recoverable signature) and stores the signature.
  // A key that cannot sign is a fatal error: "Failed to sign vote" with the field "error".
  void Sign(const crypto::PrivateKey& key);
  void SetSignature(crypto::Signature sig) { Signature = std::move(sig); }
  // The first failure of: "Block is not specified", "Voter is not specified", "Vote is
  // not signed", "Signature verification failed" (code 100000); else success.
  common::Result Validate() const;
  // Keccak-256 of the full RLP form, Height and Signature included.
  common::Hash Hash() const;
  // "Vote{ID: <EIP-55>, block: 0x<hex>,  Epoch: <decimal>}"
  std::string String() const;

  // {"Block": "0x..", "Height": n, "Epoch": n, "ID": "0x.." lower case,
  //  "Signature": "0x.." or null}
  nlohmann::ordered_json MarshalJSON() const;
  // The inverse; missing members keep their zero values. The vote is unchanged on failure.
  Status UnmarshalJSON(const nlohmann::ordered_json& j);
};
CORVEX_RLP_RECORD(Vote, "core.Vote", Block, Height, Epoch, ID, Signature);

class VoteSet {
 public:
  VoteSet() = default;  // empty

  // Stores the vote under (ID, Block, Epoch), replacing a vote with the same triple.
  void AddVote(const Vote& vote);
  size_t Size() const { return votes_.size(); }
  bool IsEmpty() const { return votes_.empty(); }
  // Every vote, sorted by ID byte-wise ascending (one voter's votes by block, then epoch).
  std::vector<Vote> Votes() const;

  // The operations below return new sets and leave this one and `other` unchanged.
  std::shared_ptr<VoteSet> Copy() const;
  // This set's votes, then other's added: other's vote wins on an equal triple.
  std::shared_ptr<VoteSet> Merge(const VoteSet& other) const;
  // For each (voter, block), the vote with the greatest epoch.
  std::shared_ptr<VoteSet> UniqueVoterAndBlock() const;
  // For each voter, the vote with the greatest epoch (the first in Votes() order on a tie).
  std::shared_ptr<VoteSet> UniqueVoter() const;

  // The votes whose voter is a validator of the set (validator.cpp).
  std::shared_ptr<VoteSet> FilterByValidators(const ValidatorSet& validators) const;

  // "Contains invalid vote: <vote text>" for the first vote failing Vote::Validate.
  common::Result Validate() const;

  // The list of Votes(). Decoding builds a new set from the list, a later vote replacing
  // an earlier one with the same triple; on an error the set keeps its former votes.
  Status EncodeRLP(rlp::Writer& w) const;
  Status DecodeRLP(rlp::Stream& s);
  // The JSON array of Votes(); decoding reads such an array (null is an empty set) as
  // DecodeRLP does, and keeps the former votes on an error.
  nlohmann::ordered_json MarshalJSON() const;
  Status UnmarshalJSON(const nlohmann::ordered_json& j);
  // "[<vote> <vote> ...]" in the order of Votes().
  std::string String() const;

 private:
  using Key = std::tuple<common::Address, common::Hash, uint64_t>;  // (ID, Block, Epoch)
  std::map<Key, Vote> votes_;
};

// A set's text form, "nil" for an absent one.
std::string VoteSetString(const VoteSet* vs);

struct CommitCertificate {
  std::shared_ptr<VoteSet> Votes;  // absent is written as an empty set
  common::Hash BlockHash;

  // The same BlockHash and a copy of the set (an absent set stays absent).
  CommitCertificate Copy() const;
  // Whether the certificate proves BlockHash under these validators: a non-empty set
  // with one vote per voter, no more votes than validators, every vote on BlockHash and
  // valid, and more than two thirds of the total stake behind them (validator.cpp).
  bool IsValid(const ValidatorSet& validators) const;
  // "CC{BlockHash: 0x<hex>, Votes: <set text or nil>}"
  std::string String() const;
  // {"Votes": [..] or null, "BlockHash": "0x.."}
  nlohmann::ordered_json MarshalJSON() const;
  // The inverse; the certificate is unchanged on failure.
  Status UnmarshalJSON(const nlohmann::ordered_json& j);
};
CORVEX_RLP_RECORD(CommitCertificate, "core.CommitCertificate", Votes, BlockHash);

}  // namespace corvex::core

template <>
struct fmt::formatter<corvex::core::Vote> : corvex::common::StringFormatter<corvex::core::Vote> {};
template <>
struct fmt::formatter<corvex::core::VoteSet>
    : corvex::common::StringFormatter<corvex::core::VoteSet> {};
template <>
struct fmt::formatter<corvex::core::CommitCertificate>
    : corvex::common::StringFormatter<corvex::core::CommitCertificate> {};
