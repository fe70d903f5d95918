// Sentrix candidates and their pool: sorted insertion and lookup, the pool hash, the
// stake rules, and the check of an aggregate against the pool it names.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "chain/core/logger.h"
#include "chain/core/sentrix.h"
#include "chain/crypto/keys/keccak.h"

namespace corvex::core {
namespace {

// The first position whose holder is not below `holder` (the list is sorted by holder).
size_t LowerBound(const std::vector<Sentrix>& list, const common::Address& holder) {
  // Binary search, so the result means nothing unless the list is ascending. With holders 10, 30
  // and 50, searching 30 gives 1, 40 gives 2 and 60 gives 3, the list size; callers must check for
  // that before indexing.
  auto it =
      std::lower_bound(list.begin(), list.end(), holder,
                       [](const Sentrix& s, const common::Address& h) { return s.Holder() < h; });
  return static_cast<size_t>(it - list.begin());
}

}  // namespace

// ---- Sentrix ----

common::Address Sentrix::Holder() const {
  // A candidate without a StakeHolder therefore sorts first, and Add treats a second one as a
  // duplicate.
  return StakeHolder ? StakeHolder->Holder : common::Address{};
}

mpz_class Sentrix::TotalStake() const {
  return StakeHolder ? StakeHolder->TotalStake() : mpz_class(0);
}

std::string Sentrix::String() const {
  return fmt::format("{{holder: {}, pubkey: {}, stakes :{}}}", Holder().Hex(), Pubkey.String(),
                     StakeHolder ? StakesString(StakeHolder->Stakes) : StakesString({}));
}

nlohmann::ordered_json Sentrix::MarshalJSON() const {
  return StakeHolder ? StakeHolder->MarshalJSON() : nlohmann::ordered_json();
}

Status Sentrix::UnmarshalJSON(const nlohmann::ordered_json& j) {
  // Filled separately and swapped in on success. A failed read keeps the old holder, and copies of
  // this candidate that share the old StakeHolder do not see the new stakes.
  auto h = std::make_shared<core::StakeHolder>();
  if (Status st = h->UnmarshalJSON(j); !st) return st;
  StakeHolder = std::move(h);
  return {};
}

// ---- SentrixCandidatePool ----

bool SentrixCandidatePool::Add(const Sentrix& s) {
  common::Address holder = s.Holder();
  size_t k = LowerBound(SortedSentrixs, holder);
  // The lower bound is the only place an equal holder can be, so one comparison settles whether it
  // is a duplicate.
  if (k < SortedSentrixs.size() && SortedSentrixs[k].Holder() == holder) return false;
  SortedSentrixs.insert(SortedSentrixs.begin() + static_cast<ptrdiff_t>(k), s);
  return true;
}

bool SentrixCandidatePool::Remove(const common::Address& holder) {
  size_t k = LowerBound(SortedSentrixs, holder);
  // The search also stops at the next higher holder, so equality is checked before anything is
  // erased.
  if (k == SortedSentrixs.size() || SortedSentrixs[k].Holder() != holder) return false;
  SortedSentrixs.erase(SortedSentrixs.begin() + static_cast<ptrdiff_t>(k));
  return true;
}

bool SentrixCandidatePool::Contains(const common::Address& holder) const {
  size_t k = LowerBound(SortedSentrixs, holder);
  return k < SortedSentrixs.size() && SortedSentrixs[k].Holder() == holder;
}

SentrixCandidatePool SentrixCandidatePool::WithStake() const {
  SentrixCandidatePool out;
  // Copying in list order keeps the result sorted and fixes which multiplier belongs to which
  // candidate. A single stake not withdrawn is enough, whatever its amount.
  for (const Sentrix& s : SortedSentrixs) {
    if (!s.StakeHolder) continue;
    bool staked =
        std::any_of(s.StakeHolder->Stakes.begin(), s.StakeHolder->Stakes.end(),
                    [](const std::shared_ptr<Stake>& st) { return st && !st->Withdrawn; });
    if (staked) out.SortedSentrixs.push_back(s);
  }
  return out;
}

Sentrix* SentrixCandidatePool::GetWithHolderAddress(const common::Address& holder) {
  // A linear scan, so unlike Contains it does not depend on the sort order.
  for (Sentrix& s : SortedSentrixs) {
    if (s.Holder() == holder) return &s;
  }
  return nullptr;
}

const Sentrix* SentrixCandidatePool::GetWithHolderAddress(const common::Address& holder) const {
  // The other overload only reads the pool, so casting const away changes nothing.
  return const_cast<SentrixCandidatePool*>(this)->GetWithHolderAddress(holder);
}

int SentrixCandidatePool::Index(const crypto::bls::PublicKey& pubkey) const {
  // The list is sorted by holder, not by key, so every position may have to be tried. The position
  // counts withdrawn candidates too: in A, B (withdrawn), C, the key of C is at 2 here but at 1 in
  // WithStake, whose positions Multiplies and Sign use.
  for (size_t i = 0; i < SortedSentrixs.size(); ++i) {
    if (SortedSentrixs[i].Pubkey.Equals(pubkey)) return static_cast<int>(i);
  }
  return -1;
}

std::vector<crypto::bls::PublicKey> SentrixCandidatePool::PubKeys() const {
  std::vector<crypto::bls::PublicKey> keys;
  keys.reserve(SortedSentrixs.size());
  // Empty keys are kept, so key i still belongs to candidate i; Validate pairs keys with
  // multipliers by position.
  for (const Sentrix& s : SortedSentrixs) keys.push_back(s.Pubkey);
  return keys;
}

void SentrixCandidatePool::Swap(size_t i, size_t j) {
  // Positions out of range throw. A swap of different holders breaks the ascending order, which
  // must be restored before Add, Remove or Contains is used.
  std::swap(SortedSentrixs.at(i), SortedSentrixs.at(j));
}

bool SentrixCandidatePool::Less(size_t i, size_t j) const {
  return SortedSentrixs.at(i).Holder() < SortedSentrixs.at(j).Holder();
}

common::Hash SentrixCandidatePool::Hash() const {
  // The encoding follows list order, so the same candidates in another order hash differently and
  // no longer match an aggregate's Sxcp.
  auto enc = rlp::EncodeToBytes(*this);
  if (!enc)
    Logger().Fatalf("Failed to encode the Sentrix candidate pool: {}", enc.error().message());
  return crypto::Keccak256(*enc);
}

Status SentrixCandidatePool::DepositStake(const common::Address& source,
                                          const common::Address& holder, const mpz_class& amount,
                                          const crypto::bls::PublicKey& pubkey,
                                          uint64_t blockHeight, const RecordForks& forks) {
  // The fork height itself already has the lower minimum: with the chain node's heights, block
  // 8411426 needs 10,000 Corvex and block 8411427 needs 1,000.
  const mpz_class& min =
      blockHeight < forks.sentrixDeposit1000 ? MinSentrixStakeDeposit : MinSentrixStakeDeposit1000;
  // An amount equal to the minimum passes. The test applies to this deposit alone, so a top-up
  // cannot count stakes already held.
  if (amount < min) return Fail(fmt::format("Insufficient stake: {}", amount.get_str()));

  for (Sentrix& s : SortedSentrixs) {
    if (s.StakeHolder && s.StakeHolder->Holder == holder) {
      // The StakeHolder is shared, so copies of this candidate in other pools see the deposit as
      // well.
      return s.StakeHolder->depositStake(source, amount);  // the candidate keeps its key
    }
  }
  Sentrix s;
  s.StakeHolder = NewStakeHolder(holder, {NewStake(source, amount)});
  s.Pubkey = pubkey;
  Add(s);
  return {};
}

Status SentrixCandidatePool::WithdrawStake(const common::Address& source,
                                           const common::Address& holder, uint64_t currentHeight) {
  for (Sentrix& s : SortedSentrixs) {
    if (s.StakeHolder && s.StakeHolder->Holder == holder) {
      // The candidate stays in the pool until ReturnStakes empties it, but WithStake leaves it out
      // once its last stake is withdrawn, so later aggregates need one multiplier fewer.
      auto w = s.StakeHolder->withdrawStake(source, currentHeight);
      if (!w) return Fail(w.error());
      return {};
    }
  }
  return Fail(fmt::format("No matched stake holder address found: {}", holder.Hex()));
}

// If A holds stakes a1 and a2 from different sources, B holds b1, and all are due, the result is
// b1, a2, a1.
std::vector<std::shared_ptr<Stake>> SentrixCandidatePool::ReturnStakes(uint64_t currentHeight) {
  std::vector<std::shared_ptr<Stake>> returned;
  // Backwards, so that taking out stakes and candidates leaves the positions still to
  // visit where they are.
  for (size_t ci = SortedSentrixs.size(); ci-- > 0;) {
    Sentrix& cand = SortedSentrixs[ci];
    if (!cand.StakeHolder) continue;
    core::StakeHolder& holder = *cand.StakeHolder;
    for (size_t si = holder.Stakes.size(); si-- > 0;) {
      // returnStake is given a source, not a position, so the list is measured again before each
      // access rather than trusting the length at the start.
      if (si >= holder.Stakes.size()) continue;
      // A copy of the pointer keeps the stake alive while the holder's list changes.
      std::shared_ptr<Stake> stake = holder.Stakes[si];
      // The return height itself counts as reached: a stake withdrawn at 100 is returnable from
      // 28900, so it is passed over at 28899 and taken at 28900.
      if (!stake || !stake->Withdrawn || stake->ReturnHeight > currentHeight) continue;
      Logger().Infof("Stake to be returned: source = {}, amount = {}", stake->Source.Hex(),
                     stake->Amount.get_str());
      common::Address source = stake->Source;
      auto r = holder.returnStake(source, currentHeight);
      if (!r) {
        Logger().Errorf("Failed to return stake: {}, error: {}", source.Hex(), r.error().message());
        // One failure does not end the walk; the remaining stakes and candidates are still tried.
        continue;
      }
      returned.push_back(*r);
    }
    // A candidate without stakes is no longer tracked. It is taken out at its own
    // position, which a holder search would also find in a well-formed pool.
    if (holder.Stakes.empty())
      SortedSentrixs.erase(SortedSentrixs.begin() + static_cast<ptrdiff_t>(ci));
  }
  return returned;
}

// ---- AggregatedVotes against the pool ----

common::Result AggregatedVotes::Validate(const SentrixCandidatePool& pool) const {
  // Sxcp is the hash of the whole pool, withdrawn candidates included, so it is compared before
  // the pool is narrowed to those with stake.
  common::Hash h = pool.Hash();
  if (h != Sxcp) {
    return common::Result::Errorf("sxcp hash mismatch: sxcp.Hash(): {}, vote.Sxcp: {}", h.Hex(),
                                  Sxcp.Hex());
  }
  SentrixCandidatePool staked = pool.WithStake();
  // Five candidates with one fully withdrawn need four multipliers. Equal lengths also let the
  // loop below index Multiplies by key position.
  if (Multiplies.size() != staked.Len()) {
    return common::Result::Errorf("multiplies size {} is not equal to sxcp size {}",
                                  Multiplies.size(), staked.Len());
  }
  // An empty signature is refused like an absent one, so an aggregate nobody has signed fails
  // here.
  if (!Signature || Signature->IsEmpty()) return common::Result::Errorf("signature cannot be nil");

  std::vector<crypto::bls::PublicKey> keys = staked.PubKeys();
  for (size_t i = 0; i < keys.size(); ++i) {
    // A candidate without a key cannot have signed: counting it would let an aggregate
    // claim a signer whose share it does not hold.
    if (Multiplies[i] != 0 && keys[i].IsEmpty()) {
      return common::Result::Errorf("signature verification failed");
    }
  }
  // Each key counts as often as its signature was summed: multipliers [1,0,3,1] give K0 + 3*K2 +
  // K3. With [1,0,1,1] the same signature no longer verifies.
  crypto::bls::PublicKey aggregated = crypto::bls::AggregatePublicKeysVec(keys, Multiplies);
  // The message is rebuilt from this record's Block and Sxcp, so a signature made for another
  // block or pool fails.
  if (!Signature->Verify(SignBytes(), aggregated)) {
    return common::Result::Errorf("signature verification failed");
  }
  return common::OK();
}

}  // namespace corvex::core
