// Validators: an address with its stake; the validator set of an epoch with its
// two-thirds stake majority test; and the pool of validator candidates with its deposit,
// withdrawal and return rules.
//
//   Validator                RLP [Address, Stake]; its ID is its address.
//   ValidatorSet             a list of validators (no RLP or JSON form of its own).
//   ValidatorCandidatePool   the candidates' stake holders, largest total stake first;
//                            RLP [[StakeHolder...]].
//
// A majority is strictly more than two thirds of the total stake: 3 × voted > 2 × total.
// Equal-stake candidates are ordered by the EIP-55 text of their holder addresses,
// greater text first, compared byte by byte (so the letter case of the checksum form
// decides, not the plain address bytes).
//
// Thread safety: plain records without locks; a record is changed by one thread at a time.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chain/common/address.h"
#include "chain/common/string_format.h"
#include "chain/core/stake.h"
#include "chain/core/vote.h"
#include "chain/rlp/rlp.h"
#include "platform/error/error.h"

namespace corvex::core {

// The least a validator candidate deposit may be: 2,000,000 × 10^18 wei below
// kValidatorDeposit200KHeight, 200,000 × 10^18 wei from that height on.
extern const mpz_class MinValidatorStakeDeposit;
extern const mpz_class MinValidatorStakeDeposit200K;
inline constexpr uint64_t kValidatorDeposit200KHeight = 14526120;

// "ValidatorNotFound"
extern const Error ErrValidatorNotFound;

struct Validator {
  common::Address Address;
  mpz_class Stake;  // wei

  const common::Address& ID() const { return Address; }
  // The same address and numerically equal stakes.
  bool Equals(const Validator& other) const;
  // "{ID: <EIP-55>, Stake: <decimal>}"
  std::string String() const;
};
CORVEX_RLP_RECORD(Validator, "core.Validator", Address, Stake);

class ValidatorSet {
 public:
  ValidatorSet() = default;  // empty

  // Takes the list in its order, without sorting.
  void SetValidators(std::vector<Validator> validators);
  // Appends v (even when a validator with its address is there already), then sorts the
  // list by address.
  void AddValidator(const Validator& v);
  // A new set with the same validators, sorted by address.
  std::shared_ptr<ValidatorSet> Copy() const;
  size_t Size() const { return validators_.size(); }
  const std::vector<Validator>& Validators() const { return validators_; }
  // The same length and equal validators position by position.
  bool Equals(const ValidatorSet& other) const;
  // A copy of the first validator with this address, or ErrValidatorNotFound.
  Expected<Validator> GetValidator(const common::Address& address) const;
  // The sum of all stakes, as a new number.
  mpz_class TotalStake() const;
  // Whether the validators' stake behind these votes is more than two thirds of the
  // total. Each vote adds the stake of the validator it names (nothing for a voter that is
  // no validator), so a validator with two votes in the list counts twice.
  bool HasMajorityVotes(const std::vector<Vote>& votes) const;
  // HasMajorityVotes of all the set's votes.
  bool HasMajority(const VoteSet& votes) const;
  // "{Validators: [<validator> <validator> ...]}"
  std::string String() const;

 private:
  std::vector<Validator> validators_;
};

std::shared_ptr<ValidatorSet> NewValidatorSet();

// Validators ordered by address, byte-wise ascending.
bool ByID(const Validator& a, const Validator& b);

struct ValidatorCandidatePool {
  // One per candidate address, in candidate order after every change.
  std::vector<std::shared_ptr<StakeHolder>> SortedCandidates;

  // The candidate with this holder address, or null.
  std::shared_ptr<StakeHolder> FindStakeDelegate(const common::Address& holder) const;
  // The first n candidates (all of them when there are fewer; none for n <= 0).
  std::vector<std::shared_ptr<StakeHolder>> GetTopStakeHolders(int n) const;
  // Adds amount from source to holder's stakes, or makes holder a new candidate with that
  // one stake. Fails below the minimum deposit of blockHeight ("insufficient stake:
  // <amount>") and with the holder's deposit errors; the pool is unchanged on failure.
  Status DepositStake(const common::Address& source, const common::Address& holder,
                      const mpz_class& amount, uint64_t blockHeight);
  // Marks source's stake behind holder withdrawn, returnable from currentHeight + 28800.
  // Fails for a holder that is no candidate ("No matched stake holder address found:
  // <EIP-55>") and with the holder's withdrawal errors; the pool is unchanged on failure.
  Status WithdrawStake(const common::Address& source, const common::Address& holder,
                       uint64_t currentHeight);
  // Takes out every withdrawn stake whose return height is at most currentHeight (walking
  // candidates and their stakes from the last to the first) and answers them in that
  // order; candidates left without stakes are dropped. A stake that cannot be returned is
  // logged and stays.
  std::vector<std::shared_ptr<Stake>> ReturnStakes(uint64_t currentHeight);

  // Puts the candidates in candidate order.
  void sortCandidates();
};
CORVEX_RLP_RECORD(ValidatorCandidatePool, "core.ValidatorCandidatePool", SortedCandidates);

}  // namespace corvex::core

template <>
struct fmt::formatter<corvex::core::Validator>
    : corvex::common::StringFormatter<corvex::core::Validator> {};
template <>
struct fmt::formatter<corvex::core::ValidatorSet>
    : corvex::common::StringFormatter<corvex::core::ValidatorSet> {};
