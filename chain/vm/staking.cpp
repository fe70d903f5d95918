/*
 * Carries out staking and withdrawal for both pools as all-or-nothing operations. Each one goes
 * through OnView, which finds the ledger's store view behind the StateDB or refuses. Inside, the
 * refusals come first: summary, balance, signatures for a new node, then the pool's own rules. The
 * stake is recorded before the balance is reduced, so a false answer leaves nothing to undo.
 */
#include "chain/vm/staking.h"

#include "chain/core/sentrix.h"
#include "chain/ledger/state/ostrel_pool.h"
#include "chain/vm/state_db.h"

namespace corvex::vm {
namespace {

// Exclusive ends of the summary's fields: 20, then 20 + 48 = 68, then 68 + 96 = 164. The holder
// signature runs from there to the end.
constexpr size_t kHolderEnd = 20, kPubkeyEnd = 68, kPopEnd = 164;

ledger::state::StoreView* ViewOf(StateDB& state) {
  // The cast gives null for a StateDB without staking pools, which OnView turns into a refusal.
  auto* staking = dynamic_cast<StakingState*>(&state);
  return staking == nullptr ? nullptr : &staking->StakingStoreView();
}

// Runs one operation on the state's store view. Broken stored state stops the ledger's
// pools with a panic-level line, whose log::PanicError goes on up: it ends the state
// transition rather than passing for a refused operation.
template <typename F>
bool OnView(StateDB& state, F&& op) {
  ledger::state::StoreView* sv = ViewOf(state);
  if (sv == nullptr) return false;
  return op(*sv);
}

}  // namespace

std::optional<BLSSummary> parseBLSSummary(std::span<const uint8_t> summary) {
  // Must come first: the fixed slices below are in range only because a summary has at least 229
  // bytes.
  if (summary.size() != kBLSSummarySize && summary.size() != kLongBLSSummarySize) {
    return std::nullopt;
  }
  BLSSummary s;
  s.holderAddress = common::BytesToAddress(summary.first(kHolderEnd));
  auto pub = crypto::bls::PublicKeyFromBytes(summary.subspan(kHolderEnd, kPubkeyEnd - kHolderEnd));
  if (!pub) return std::nullopt;
  auto pop = crypto::bls::SignatureFromBytes(summary.subspan(kPubkeyEnd, kPopEnd - kPubkeyEnd));
  if (!pop) return std::nullopt;
  s.blsPubkey = *pub;
  s.blsPop = *pop;
  // Takes 229 - 164 = 65 bytes or 261 - 164 = 97. A signature of the wrong form still parses and
  // is left for checkBlsSummary to reject.
  s.holderSig = crypto::SignatureFromBytes(summary.subspan(kPopEnd));
  return s;
}

bool checkBlsSummary(const crypto::bls::PublicKey* blsPubkey, const crypto::bls::Signature* blsPop,
                     const crypto::Signature* holderSig, const common::Address& holderAddress) {
  // Null and empty values are ruled out before anything is dereferenced.
  if (crypto::bls::IsEmpty(blsPubkey) || crypto::bls::IsEmpty(blsPop)) return false;
  if (holderSig == nullptr || holderSig->IsEmpty()) return false;
  const common::Bytes pop = blsPop->ToBytes();
  // Two links are proved: the holder signed this proof, and the proof belongs to this key. Either
  // alone would let a key be paired with a holder who did not agree to it.
  return holderSig->Verify(pop, holderAddress) && blsPop->PopVerify(*blsPubkey);
}

bool StakeToSentrix(StateDB& state, const common::Address& sender,
                    std::span<const uint8_t> sentrixSummary, const mpz_class& amount) {
  return OnView(state, [&](ledger::state::StoreView& sv) {
    if (state.GetCorvexBalance(sender) < amount) return false;
    auto s = parseBLSSummary(sentrixSummary);
    if (!s) return false;
    auto pool = sv.GetSentrixCandidatePool();
    // A known candidate skips the signature check, but its summary still had to parse, and its key
    // still goes to DepositStake.
    if (!pool->Contains(s->holderAddress) &&
        !checkBlsSummary(&s->blsPubkey, &s->blsPop, &s->holderSig, s->holderAddress)) {
      return false;
    }
    if (!pool->DepositStake(sender, s->holderAddress, amount, s->blsPubkey, sv.Height() + 1)) {
      return false;
    }
    // The Sentrix pool is written back explicitly, and only after the deposit was accepted.
    // OstrelPool is given the view itself and needs no such step here.
    sv.UpdateSentrixCandidatePool(*pool);
    state.SubCorvexBalance(sender, amount);
    return true;
  });
}

bool UnstakeFromSentrix(StateDB& state, const common::Address& address,
                        const common::Address& sentrixAddr) {
  return OnView(state, [&](ledger::state::StoreView& sv) {
    auto pool = sv.GetSentrixCandidatePool();
    if (!pool->WithdrawStake(address, sentrixAddr, sv.Height())) return false;
    sv.UpdateSentrixCandidatePool(*pool);
    return true;
  });
}

bool StakeToOstrel(StateDB& state, const common::Address& sender, std::span<const uint8_t> summary,
                   const mpz_class& amount) {
  return OnView(state, [&](ledger::state::StoreView& sv) {
    auto s = parseBLSSummary(summary);
    if (!s) return false;
    ledger::state::OstrelPool pool(&sv, false);
    const auto existing = pool.Get(s->holderAddress);
    // Tests Zolt, where StakeToSentrix tests Corvex; mixing up the two balances would charge the
    // wrong coin.
    if (state.GetBalance(sender) < amount) return false;
    if (existing == nullptr &&
        !checkBlsSummary(&s->blsPubkey, &s->blsPop, &s->holderSig, s->holderAddress)) {
      return false;
    }
    if (!pool.DepositStake(sender, s->holderAddress, amount, s->blsPubkey, sv.Height() + 1)) {
      return false;
    }
    state.SubBalance(sender, amount);
    return true;
  });
}

bool UnstakeFromOstrel(StateDB& state, const common::Address& address,
                       const common::Address& ostrelAddr) {
  return OnView(state, [&](ledger::state::StoreView& sv) {
    ledger::state::OstrelPool pool(&sv, false);
    auto stake = pool.WithdrawStake(address, ostrelAddr, sv.Height());
    // Both an absent result and a null stake count as a refusal, and both must be excluded before
    // the stake is read.
    if (!stake || *stake == nullptr) return false;
    // The list is read, extended and written back whole, so stakes already due at the same height
    // are kept.
    auto returns = sv.GetOstrelStakeReturns((*stake)->ReturnHeight);
    returns.push_back({ostrelAddr, **stake});
    sv.SetOstrelStakeReturns((*stake)->ReturnHeight, returns);
    return true;
  });
}

}  // namespace corvex::vm
