// The Ostrel tier: staked nodes that vote on checkpoint blocks with BLS signatures.
//
//   OstrelBlsSigMsg        what a vote signs: RLP [Block] = E1 A0 <32 hash bytes>, the same
//                          34 bytes for a single vote and for an aggregate on that block.
//   OstrelVote             one node's vote: RLP [Block, Height, Address, Signature, Timestamp].
//   AggregatedOstrelVotes  many votes on one block summed into one signature, carried by
//                          block headers: RLP [Block, [Multiplies...], [Addresses...], Signature].
//   Ostrel                 the record of one staked node: RLP [[Holder, [Stake...]], Pubkey].
//   OstrelPool             the interface of a pool of Ostrel records.
//
// Only Block is signed: Height, Address and Timestamp of a vote are not covered by its
// signature. An aggregate lists its voters strictly ascending by bytes, each with the
// number of times its signature went into the sum.
//
// Thread safety: plain records without locks. Merge, Pick, Copy, Validate and the text and
// JSON forms only read; the stake operations of Ostrel change its holder and must not run
// while other threads use the record.
#pragma once

#include <gmpxx.h>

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
#include "chain/core/stake.h"
#include "chain/crypto/bls/bls.h"
#include "chain/rlp/rlp.h"
#include "platform/error/error.h"

namespace corvex::core {

class OstrelPool;

// The plain errors of AggregatedOstrelVotes::Merge and Pick beside those of aggregate.h,
// for callers that compare.
extern const Error ErrOstrelLengthsInconsistent;  // "aggregate vote lengths are inconsisent"
extern const Error ErrOstrelMergeUnsigned;        // "Cannot merge votes without signature"

// The smallest deposit the tier accepts, 10,000 × 10^18 wei, and the largest deposit and
// holder total, 500,000 × 10^18 wei. Set at start and never changed.
extern const mpz_class MinOstrelStakeDeposit;
extern const mpz_class MaxOstrelStakeDeposit;

// The message a vote and an aggregate on Block sign.
struct OstrelBlsSigMsg {
  common::Hash Block{};
};
CORVEX_RLP_RECORD(OstrelBlsSigMsg, "core.OstrelBlsSigMsg", Block);

// The RLP of OstrelBlsSigMsg{block}: E1 A0 followed by the 32 hash bytes.
std::vector<uint8_t> OstrelSignBytes(const common::Hash& block);

struct OstrelVote {
  common::Hash Block{};  // the checkpoint block voted on
  uint64_t Height = 0;
  common::Address Address{};  // the voter (its secp256k1 key's address)
  // Over the sign bytes of Block. Decoding always makes it present, empty for 0x80.
  std::optional<crypto::bls::Signature> Signature;
  std::optional<mpz_class> Timestamp;  // creation time, Unix seconds

  // "signature cannot be nil" when Signature is absent or empty, "ostrel vote signature
  // validation failed" when it does not verify under pubkey (an empty key never does).
  common::Result Validate(const crypto::bls::PublicKey& pubkey) const;
  // "OstrelVote{Block: 0x.., Height: .., Address: <EIP-55>, Signature: <sign bytes, upper
  // hex>, CreationTimestamp: ..}"
  std::string String() const;
};
CORVEX_RLP_RECORD(OstrelVote, "core.OstrelVote", Block, Height, Address, Signature, Timestamp);

// A vote stamped with the current time in whole Unix seconds.
std::shared_ptr<OstrelVote> NewOstrelVote(const common::Hash& block, uint64_t height,
                                          const common::Address& address,
                                          const crypto::bls::Signature& signature);

struct AggregatedOstrelVotes {
  common::Hash Block{};
  std::vector<uint32_t> Multiplies;        // one per entry of Addresses
  std::vector<common::Address> Addresses;  // strictly ascending by bytes
  // The sum of the voters' signatures, each taken Multiplies[k] times.
  std::optional<crypto::bls::Signature> Signature;

  // Joins b's voters into a new aggregate; neither input changes. No aggregate and no
  // error when b brings no voter that this one lacks. Errors: "Cannot merge incompatible
  // votes" (other block), "Signiature multipliers overflowed" (a shared voter's multipliers
  // sum past 2^32 - 1), "aggregate vote lengths are inconsisent" (either input has not one
  // multiplier per address), "Cannot merge votes without signature" (a new aggregate would
  // need a signature that either input lacks).
  Expected<std::shared_ptr<AggregatedOstrelVotes>> Merge(const AggregatedOstrelVotes& b) const;
  // The number of non-zero multipliers.
  size_t Abs() const;
  // The heavier of the two by Abs, this one on a tie; the result points at this or at b.
  // "Cannot compare incompatible votes" when the blocks differ.
  Expected<const AggregatedOstrelVotes*> Pick(const AggregatedOstrelVotes& b) const;
  // The first failure of: no pool, no signature, no voters, lengths, order, a voter not
  // selected for the block's checkpoint reward, the signature under the weighted sum of
  // the voters' keys. Checks the order before asking the pool anything. *pool must stay
  // live during the call; null fails.
  common::Result Validate(OstrelPool* pool) const;
  // A deep copy (new lists, a copy of the signature).
  std::shared_ptr<AggregatedOstrelVotes> Copy() const;
  // "AggregatedOstrelVotes{Block: 0x.., Addresses: [<EIP-55> ...], Multiplies: [1 3]}"
  std::string String() const;
  // {"Block": "0x..", "Multiplies": [1, 3], "Addresses": ["0x.." lower case],
  //  "Signature": {} or null when absent}
  nlohmann::ordered_json MarshalJSON() const;
  // The inverse. "Signature" as an object gives a present, empty signature (the JSON form
  // carries no signature bytes); null or missing leaves it absent. Lists may be null. The
  // record is unchanged on failure.
  Status UnmarshalJSON(const nlohmann::ordered_json& j);
};
CORVEX_RLP_RECORD(AggregatedOstrelVotes, "core.AggregatedOstrelVotes", Block, Multiplies, Addresses,
                  Signature);

// One staked Ostrel node: its stake holder (the node's address and the stakes behind it)
// and its BLS public key.
struct Ostrel {
  std::shared_ptr<core::StakeHolder> StakeHolder;
  crypto::bls::PublicKey Pubkey;  // empty encodes as 0x80

  // The StakeHolder operations of the same names, on this record's holder. A record
  // without a holder has no stakes: TotalStake is 0 and the others fail.
  Expected<std::shared_ptr<Stake>> GetStake(const common::Address& source,
                                            bool withdrawnOnly) const;
  Status DepositStake(const common::Address& source, const mpz_class& amount);
  Expected<std::shared_ptr<Stake>> WithdrawStake(const common::Address& source,
                                                 uint64_t currentHeight);
  Expected<std::shared_ptr<Stake>> ReturnStake(const common::Address& source,
                                               uint64_t currentHeight);
  mpz_class TotalStake() const;

  // "{holder: <EIP-55>, pubkey: <key hex text>, stakes :[...]}"
  std::string String() const;
  // The holder's JSON, {"Holder", "Stakes"}, at the top level; the key is not written.
  // A record without a holder writes {}.
  nlohmann::ordered_json MarshalJSON() const;
  // Reads the holder from the top level; the key becomes empty. Unchanged on failure.
  Status UnmarshalJSON(const nlohmann::ordered_json& j);
};
CORVEX_RLP_RECORD(Ostrel, "core.Ostrel", StakeHolder, Pubkey);

std::shared_ptr<Ostrel> NewOstrel(std::shared_ptr<StakeHolder> holder,
                                  const crypto::bls::PublicKey& pubkey);

// A pool of Ostrel records. Implementations state their own thread contract.
class OstrelPool {
 public:
  virtual ~OstrelPool() = default;

  // Whether a record for the address exists.
  virtual bool Contains(const common::Address& address) = 0;
  // Adds a stake from source to holder's record, making the record with pubkey when it is
  // new.
  virtual Status DepositStake(const common::Address& source, const common::Address& holder,
                              const mpz_class& amount, const crypto::bls::PublicKey& pubkey,
                              uint64_t blockHeight) = 0;
  // The record, or null.
  virtual std::shared_ptr<Ostrel> Get(const common::Address& address) = 0;
  virtual std::vector<std::shared_ptr<Ostrel>> GetAll(bool withstake) = 0;
  // The keys of the given addresses, one per address, in the same order.
  virtual std::vector<crypto::bls::PublicKey> GetPubKeys(
      const std::vector<common::Address>& addresses) = 0;
  // The address's weight in the checkpoint reward of the block; 0: not selected.
  virtual int64_t RandomRewardWeight(const common::Hash& block, const common::Address& address) = 0;
  // Stores the record.
  virtual void Upsert(const std::shared_ptr<Ostrel>& ostrel) = 0;
  // Marks source's stake in holder's record as withdrawn.
  virtual Expected<std::shared_ptr<Stake>> WithdrawStake(const common::Address& source,
                                                         const common::Address& holder,
                                                         uint64_t currentHeight) = 0;
};

}  // namespace corvex::core

template <>
struct fmt::formatter<corvex::core::OstrelVote>
    : corvex::common::StringFormatter<corvex::core::OstrelVote> {};
template <>
struct fmt::formatter<corvex::core::AggregatedOstrelVotes>
    : corvex::common::StringFormatter<corvex::core::AggregatedOstrelVotes> {};
template <>
struct fmt::formatter<corvex::core::Ostrel>
    : corvex::common::StringFormatter<corvex::core::Ostrel> {};
