// The Sentrix tier: the BLS-aggregated votes a block header carries (AggregatedVotes), one
// staked candidate (Sentrix) and the candidate pool the votes refer to
// (SentrixCandidatePool), with the pool's stake rules and the tier's minimum deposits.
//
// Every Sentrix signer signs the same 70 bytes for a block: the RLP form of an aggregate
// with that block and pool hash, no multipliers and no signature,
//   F8 44  A0 <Block, 32 bytes>  A0 <Sxcp, 32 bytes>  C0  80
// An aggregate's Multiplies hold, for each candidate of the pool's WithStake list in its
// order, how many times that candidate's signature is summed into Signature (0: not
// signed); Validate checks the sum against the weighted sum of the candidates' keys.
//
// RLP forms:
//   AggregatedVotes       [Block, Sxcp, [multiplier...], signature bytes (80 when absent)]
//   Sentrix               [[Holder, [stake...]], public key bytes]
//   SentrixCandidatePool  [[sentrix...]]
//
// Thread safety: plain records without locks. Sign, Merge's inputs and the pool's
// changing operations must not run while another thread uses the same record. Sentrix
// values share their StakeHolder: copies of a candidate (WithStake's pool, for one) see
// the same stakes.
#pragma once

#include <gmpxx.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "chain/common/address.h"
#include "chain/common/hash.h"
#include "chain/common/result.h"
#include "chain/common/string_format.h"
#include "chain/core/aggregate.h"
#include "chain/core/record_forks.h"
#include "chain/core/stake.h"
#include "chain/crypto/bls/bls.h"
#include "chain/rlp/rlp.h"
#include "platform/error/error.h"

namespace corvex::core {

struct SentrixCandidatePool;

// The least a new or topped-up Sentrix deposit may be, in wei: 10,000 Corvex below
// kSentrixDeposit1000Height, 1,000 Corvex from that height on.
extern const mpz_class MinSentrixStakeDeposit;
extern const mpz_class MinSentrixStakeDeposit1000;
inline constexpr uint64_t kSentrixDeposit1000Height = 8411427;
static_assert(ChainNodeRecordForks.sentrixDeposit1000 == kSentrixDeposit1000Height);

struct AggregatedVotes {
  common::Hash Block;
  common::Hash Sxcp;  // the Hash of the candidate pool the votes refer to
  std::vector<uint32_t> Multiplies;
  std::optional<crypto::bls::Signature> Signature;

  // The 70 bytes every signer signs; the same whatever Multiplies and Signature hold.
  std::vector<uint8_t> SignBytes() const;

  // Signs the sign bytes with key as the candidate at position signerIdx and adds the
  // signature in. False, and no change, when that position already signed, lies outside
  // Multiplies, the key is empty, or there is no signature to add to (an absent one; an
  // empty one is fine).
  bool Sign(const crypto::bls::SecretKey& key, size_t signerIdx);

  // The position-wise sums of both aggregates with both signatures added. A null result
  // with no error when b brings no signer this one lacks. Fails on another block or
  // pool hash or a multiplier count that differs, and when a sum passes 2^32 - 1.
  // Neither input changes.
  Expected<std::shared_ptr<AggregatedVotes>> Merge(const AggregatedVotes& b) const;

  // How many multipliers are non-zero.
  size_t Abs() const;

  // Of this aggregate and b, the one with more signers (this one on a tie); the result
  // points at one of the two. Fails on another block or pool hash.
  Expected<const AggregatedVotes*> Pick(const AggregatedVotes& b) const;

  // The checks against the pool the votes refer to, in this order: the pool's hash, the
  // multiplier count against the candidates with stake, a present signature, and the
  // signature under the weighted sum of those candidates' keys (a candidate without a
  // key that is counted as a signer fails it). Code 100000 on failure.
  common::Result Validate(const SentrixCandidatePool& pool) const;

  // A deep copy (an absent signature stays absent).
  std::shared_ptr<AggregatedVotes> Copy() const;

  // "AggregatedVotes{Block: 0x.., Sxcp: 0x..,  Multiplies: [1 0 2]}"
  std::string String() const;
  // {"Block": "0x..", "Sxcp": "0x..", "Multiplies": [..], "Signature": {} or null}
  nlohmann::ordered_json MarshalJSON() const;
  // The inverse: members that are missing keep their values; JSON null leaves the record
  // as it is; any object as "Signature" gives a present empty signature (the signature has
  // no JSON text of its own). On failure the record is unchanged.
  Status UnmarshalJSON(const nlohmann::ordered_json& j);
};
CORVEX_RLP_RECORD(AggregatedVotes, "core.AggregatedVotes", Block, Sxcp, Multiplies, Signature);

// One staked Sentrix candidate: its holder address and stakes, and its BLS key.
struct Sentrix {
  std::shared_ptr<core::StakeHolder> StakeHolder;  // null reads as no holder, no stakes
  crypto::bls::PublicKey Pubkey;

  // The holder address (zero without a StakeHolder).
  common::Address Holder() const;
  // The stakes not withdrawn, summed.
  mpz_class TotalStake() const;
  // "{holder: 0x..(EIP-55), pubkey: <key hex>, stakes :[..]}"
  std::string String() const;
  // The holder's JSON, {"Holder", "Stakes"}; the key is not written. Null without a
  // StakeHolder.
  nlohmann::ordered_json MarshalJSON() const;
  // Reads {"Holder", "Stakes"} into a new StakeHolder; Pubkey is left as it is.
  Status UnmarshalJSON(const nlohmann::ordered_json& j);
};
CORVEX_RLP_RECORD(Sentrix, "core.Sentrix", StakeHolder, Pubkey);

// The candidates in strictly ascending byte order of their holder addresses, one per
// holder. A new pool is empty. Operations that search by holder rely on that order.
struct SentrixCandidatePool {
  std::vector<Sentrix> SortedSentrixs;

  // Inserts s at its sorted place; false, and no change, when its holder is already in.
  bool Add(const Sentrix& s);
  // Removes the candidate with exactly this holder, keeping the order of the rest.
  bool Remove(const common::Address& holder);
  bool Contains(const common::Address& holder) const;
  // A new pool holding, in order, the candidates with at least one stake not withdrawn.
  SentrixCandidatePool WithStake() const;
  // The candidate with this holder, or null. The pointer is into this pool and is valid
  // until the pool changes.
  Sentrix* GetWithHolderAddress(const common::Address& holder);
  const Sentrix* GetWithHolderAddress(const common::Address& holder) const;
  // The position of the first candidate whose key equals pubkey, or -1.
  int Index(const crypto::bls::PublicKey& pubkey) const;
  std::vector<crypto::bls::PublicKey> PubKeys() const;

  // The pool as a sortable sequence ordered by holder bytes.
  size_t Len() const { return SortedSentrixs.size(); }
  void Swap(size_t i, size_t j);
  bool Less(size_t i, size_t j) const;

  // Keccak-256 of the pool's RLP form: what an aggregate's Sxcp names.
  common::Hash Hash() const;

  // Adds amount from source to holder's stakes, or makes holder a new candidate with
  // pubkey and that one stake. Fails below the minimum deposit of blockHeight
  // ("Insufficient stake: <amount>") and with the holder's deposit errors; the pool is
  // unchanged on failure. An existing candidate keeps its key. forks names the height
  // at which the minimum drops (the relay node's build passes RelayRecordForks).
  Status DepositStake(const common::Address& source, const common::Address& holder,
                      const mpz_class& amount, const crypto::bls::PublicKey& pubkey,
                      uint64_t blockHeight, const RecordForks& forks = ChainNodeRecordForks);
  // Marks source's stake behind holder withdrawn, returnable from currentHeight + 28800.
  Status WithdrawStake(const common::Address& source, const common::Address& holder,
                       uint64_t currentHeight);
  // Takes out every withdrawn stake whose return height has been reached, walking the
  // candidates and their stakes from the last to the first, and drops candidates left
  // without stakes. Returns the stakes in the order of the walk; failures are logged.
  std::vector<std::shared_ptr<Stake>> ReturnStakes(uint64_t currentHeight);
};
CORVEX_RLP_RECORD(SentrixCandidatePool, "core.SentrixCandidatePool", SortedSentrixs);

}  // namespace corvex::core

template <>
struct fmt::formatter<corvex::core::AggregatedVotes>
    : corvex::common::StringFormatter<corvex::core::AggregatedVotes> {};
template <>
struct fmt::formatter<corvex::core::Sentrix>
    : corvex::common::StringFormatter<corvex::core::Sentrix> {};
