// Validators, validator sets with the majority test, the two vote-set and certificate
// operations that take a validator set, and the validator candidate pool.
#include "chain/core/validator.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "chain/core/logger.h"

namespace corvex::core {

namespace {

// Multiplied as big integers because 2000000 * 10^18 is 2 * 10^24, far above the 64-bit limit of
// about 1.8 * 10^19.
mpz_class Wei(unsigned long whole) {
  mpz_class v(whole);
  v *= mpz_class("1000000000000000000");
  return v;
}

// Candidate order: larger total stake first, then the greater EIP-55 text first.
bool CandidateBefore(const std::shared_ptr<StakeHolder>& a, const std::shared_ptr<StakeHolder>& b) {
  int c = cmp(a->TotalStake(), b->TotalStake());
  if (c != 0) return c > 0;
  // The text is compared, not the address bytes, so letter case counts: 'a' is greater than 'B'.
  // Comparing bytes instead could change the order of candidates with equal stakes.
  return a->Holder.Hex() > b->Holder.Hex();
}

}  // namespace

const mpz_class MinValidatorStakeDeposit = Wei(2000000);
const mpz_class MinValidatorStakeDeposit200K = Wei(200000);
const Error ErrValidatorNotFound("ValidatorNotFound");

// ---- Validator ----

bool Validator::Equals(const Validator& other) const {
  return Address == other.Address && cmp(Stake, other.Stake) == 0;
}

std::string Validator::String() const {
  return fmt::format("{{ID: {}, Stake: {}}}", Address.Hex(), Stake.get_str());
}

bool ByID(const Validator& a, const Validator& b) { return a.Address < b.Address; }

// ---- ValidatorSet ----

std::shared_ptr<ValidatorSet> NewValidatorSet() { return std::make_shared<ValidatorSet>(); }

// Keeps the order given, unlike AddValidator and Copy, which sort by address.
void ValidatorSet::SetValidators(std::vector<Validator> validators) {
  validators_ = std::move(validators);
}

void ValidatorSet::AddValidator(const Validator& v) {
  validators_.push_back(v);
  // Sorting after each addition keeps the order independent of the order of the calls. Validators
  // with the same address are both kept, the earlier one first.
  std::stable_sort(validators_.begin(), validators_.end(), ByID);
}

std::shared_ptr<ValidatorSet> ValidatorSet::Copy() const {
  auto out = NewValidatorSet();
  out->validators_ = validators_;
  // The copy is sorted even if the source was filled unsorted through SetValidators, so the two
  // may differ in order.
  std::stable_sort(out->validators_.begin(), out->validators_.end(), ByID);
  return out;
}

// Compares position by position, so the same validators in another order are not equal.
bool ValidatorSet::Equals(const ValidatorSet& other) const {
  if (validators_.size() != other.validators_.size()) return false;
  for (size_t i = 0; i < validators_.size(); ++i) {
    if (!validators_[i].Equals(other.validators_[i])) return false;
  }
  return true;
}

// Scans from the start instead of searching by order, as SetValidators may have left the list
// unsorted.
Expected<Validator> ValidatorSet::GetValidator(const common::Address& address) const {
  for (const Validator& v : validators_) {
    if (v.Address == address) return v;
  }
  return Fail(ErrValidatorNotFound);
}

mpz_class ValidatorSet::TotalStake() const {
  mpz_class total(0);
  for (const Validator& v : validators_) total += v.Stake;
  return total;
}

bool ValidatorSet::HasMajorityVotes(const std::vector<Vote>& votes) const {
  mpz_class voted(0);
  for (const Vote& vote : votes) {
    auto v = GetValidator(vote.ID);
    // A voter outside the set adds nothing. Stake is added for each vote, not each voter, so
    // repeated votes must be ruled out beforehand, as CommitCertificate::IsValid does.
    if (v) voted += v->Stake;
  }
  // Multiplying avoids a rounded division, and the test is strict: with three validators of stake
  // 1, two votes give 6 > 6 and fail. With four, three votes give 9 > 8 and pass. An empty set
  // gives 0 > 0 and has no majority.
  mpz_class lhs = voted * 3;
  mpz_class rhs = TotalStake() * 2;
  return lhs > rhs;
}

bool ValidatorSet::HasMajority(const VoteSet& votes) const {
  return HasMajorityVotes(votes.Votes());
}

std::string ValidatorSet::String() const {
  std::string list;
  for (size_t i = 0; i < validators_.size(); ++i) {
    if (i > 0) list += ' ';
    list += validators_[i].String();
  }
  return fmt::format("{{Validators: [{}]}}", list);
}

// ---- VoteSet and CommitCertificate against a validator set ----

std::shared_ptr<VoteSet> VoteSet::FilterByValidators(const ValidatorSet& validators) const {
  auto out = std::make_shared<VoteSet>();
  for (const auto& [key, vote] : votes_) {
    // Only membership decides; the validator's stake is not looked at.
    if (validators.GetValidator(vote.ID)) out->AddVote(vote);
  }
  return out;
}

bool CommitCertificate::IsValid(const ValidatorSet& validators) const {
  if (!Votes || Votes->IsEmpty()) return false;
  // A voter who appears twice makes the unique set smaller, and the certificate is refused before
  // stake could be counted twice.
  if (Votes->UniqueVoter()->Size() != Votes->Size()) return false;
  // With one vote per voter, more votes than validators means that some voter is outside the set.
  if (validators.Size() < Votes->Size()) return false;
  std::vector<Vote> votes = Votes->Votes();
  for (const Vote& vote : votes) {
    // A single vote for another block fails the whole certificate, even if the rest would be a
    // majority.
    if (vote.Block != BlockHash) return false;
    if (!vote.Validate().IsOK()) return false;
  }
  return validators.HasMajorityVotes(votes);
}

// ---- ValidatorCandidatePool ----

std::shared_ptr<StakeHolder> ValidatorCandidatePool::FindStakeDelegate(
    const common::Address& holder) const {
  for (const auto& c : SortedCandidates) {
    if (c && c->Holder == holder) return c;
  }
  return nullptr;
}

std::vector<std::shared_ptr<StakeHolder>> ValidatorCandidatePool::GetTopStakeHolders(int n) const {
  // Tested before the cast, which would turn a negative n into a huge size. The result shares its
  // holders with the pool and relies on the list being sorted.
  if (n <= 0) return {};
  size_t count = std::min(SortedCandidates.size(), static_cast<size_t>(n));
  return std::vector<std::shared_ptr<StakeHolder>>(
      SortedCandidates.begin(), SortedCandidates.begin() + static_cast<ptrdiff_t>(count));
}

Status ValidatorCandidatePool::DepositStake(const common::Address& source,
                                            const common::Address& holder, const mpz_class& amount,
                                            uint64_t blockHeight) {
  // The lower minimum applies from kValidatorDeposit200KHeight itself onwards.
  const mpz_class& minimum = blockHeight < kValidatorDeposit200KHeight
                                 ? MinValidatorStakeDeposit
                                 : MinValidatorStakeDeposit200K;
  // The minimum holds for each deposit by itself, so a small addition to a large stake is refused
  // too.
  if (amount < minimum) return Fail(fmt::format("insufficient stake: {}", amount.get_str()));
  if (auto c = FindStakeDelegate(holder)) {
    if (Status st = c->depositStake(source, amount); !st) return st;
  } else {
    // Bypasses depositStake and its check for negative amounts, which the minimum above has
    // already covered.
    SortedCandidates.push_back(NewStakeHolder(holder, {NewStake(source, amount)}));
  }
  // A deposit changes the holder's total, so its place in the order may change.
  sortCandidates();
  return {};
}

Status ValidatorCandidatePool::WithdrawStake(const common::Address& source,
                                             const common::Address& holder,
                                             uint64_t currentHeight) {
  auto c = FindStakeDelegate(holder);
  if (!c) return Fail(fmt::format("No matched stake holder address found: {}", holder.Hex()));
  auto w = c->withdrawStake(source, currentHeight);
  if (!w) return Fail(w.error());
  // The withdrawn amount stops counting at once, so the candidate can drop in the order. It stays
  // in the pool, even with a total of 0, until ReturnStakes removes its last stake.
  sortCandidates();
  return {};
}

std::vector<std::shared_ptr<Stake>> ValidatorCandidatePool::ReturnStakes(uint64_t currentHeight) {
  std::vector<std::shared_ptr<Stake>> returned;
  // Backwards, so that taking out stakes and candidates leaves the positions still to
  // visit where they are.
  for (size_t ci = SortedCandidates.size(); ci-- > 0;) {
    if (!SortedCandidates[ci]) continue;
    StakeHolder& holder = *SortedCandidates[ci];
    for (size_t si = holder.Stakes.size(); si-- > 0;) {
      if (si >= holder.Stakes.size()) continue;
      std::shared_ptr<Stake> stake = holder.Stakes[si];
      // The same height condition as in returnStake: a stake with return height 28900 is taken at
      // 28900 but not at 28899.
      if (!stake || !stake->Withdrawn || stake->ReturnHeight > currentHeight) continue;
      Logger().Infof("Stake to be returned: source = {}, amount = {}", stake->Source.Hex(),
                     stake->Amount.get_str());
      common::Address source = stake->Source;
      auto r = holder.returnStake(source, currentHeight);
      if (!r) {
        Logger().Errorf("Failed to return stake: {}, error: {}", source.Hex(), r.error().message());
        continue;
      }
      // Collected in the order visited, so later candidates and later stakes come first in the
      // result.
      returned.push_back(*r);
    }
    // Also drops a candidate that had no stakes before this call. The holder reference must not be
    // used after the erase.
    if (holder.Stakes.empty())
      SortedCandidates.erase(SortedCandidates.begin() + static_cast<ptrdiff_t>(ci));
  }
  sortCandidates();
  return returned;
}

void ValidatorCandidatePool::sortCandidates() {
  // A candidate that is missing altogether (only a damaged decoded pool has one) goes last.
  std::stable_sort(
      SortedCandidates.begin(), SortedCandidates.end(),
      [](const std::shared_ptr<StakeHolder>& a, const std::shared_ptr<StakeHolder>& b) {
        // Two missing candidates compare false both ways, as the strict ordering required by
        // stable_sort demands, and CandidateBefore is reached only with two real holders.
        if (!a || !b) return a && !b;
        return CandidateBefore(a, b);
      });
}

}  // namespace corvex::core
