/*
 * Keeps staking records and their running total in a state view. Deposits and withdrawals follow
 * one path: check that writing is allowed, decode the holder's record through Get, change that
 * copy, store it through Upsert, then adjust the total. Record and total are separate entries, so
 * a successful change has to write both. Refusals return before the first write, while broken
 * state ends in a panic.
 */
#include "chain/ledger/state/ostrel_pool.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "chain/common/bytes.h"
#include "chain/ledger/state/keys.h"
#include "chain/log/logger.h"

namespace corvex::ledger::state {
namespace {

// A record without a stake holder counts as held by the zero address, so the mismatch checks can
// compare and print it without following a null pointer.
common::Address HolderOf(const core::Ostrel& o) {
  return o.StakeHolder ? o.StakeHolder->Holder : common::Address{};
}

// Broken state: written to the standard log, then the state transition stops.
[[noreturn]] void Stop(const std::string& message) { log::Standard().Panic(message); }

}  // namespace

std::shared_ptr<core::Ostrel> OstrelPool::Get(const common::Address& address) {
  std::vector<uint8_t> data = sv_->Get(OstrelKey(address));
  // Empty bytes mean no record, so an unknown node gives null instead of a decoding error.
  if (data.empty()) return nullptr;
  // Each call decodes a fresh object; changes to it reach the state only through Upsert.
  auto ostrel = std::make_shared<core::Ostrel>();
  if (Status st = rlp::DecodeBytes(data, ostrel.get()); !st) {
    Stop(fmt::format("OstrelPool.Get: Error reading ostrel {}, error: {}",
                     common::Bytes(data.begin(), data.end()).String(), st.error().message()));
  }
  return ostrel;
}

void OstrelPool::Upsert(const core::Ostrel& ostrel) {
  if (readOnly_) Stop("OstrelPool.Upsert: the pool is read-only");
  auto enc = rlp::EncodeToBytes(ostrel);
  if (!enc) {
    Stop(fmt::format("OstrelPool.Upsert: Error serializing ostrel {}, error: {}", ostrel.String(),
                     enc.error().message()));
  }
  sv_->Set(OstrelKey(HolderOf(ostrel)), std::move(*enc));
}

Status OstrelPool::DepositStake(const common::Address& source, const common::Address& holder,
                                const mpz_class& amount, const crypto::bls::PublicKey& pubkey,
                                uint64_t /*blockHeight*/) {
  if (readOnly_) Stop("OstrelPool.DepositStake: the pool is read-only");
  if (amount < core::MinOstrelStakeDeposit) {
    return Fail(fmt::format("Ostrel staking amount below the lower limit: {}", amount.get_str()));
  }
  // Needed besides the cap on the sum below, which is checked only when the node already has a
  // record.
  if (amount > core::MaxOstrelStakeDeposit) {
    return Fail(fmt::format("Ostrel staking amount above the upper limit: {}", amount.get_str()));
  }
  std::shared_ptr<core::Ostrel> ostrel = Get(holder);
  if (ostrel) {
    if (HolderOf(*ostrel) != holder) {
      Stop(fmt::format("OstrelPool.DepositStake: holder mismatch, ostrel.Holder = {}, holder = {}",
                       HolderOf(*ostrel).Hex(), holder.Hex()));
    }
    // TotalStake leaves withdrawn stakes out. With 300000 coins active, 200000 more reach the cap
    // of 500000 and pass; one wei beyond that is refused.
    mpz_class total = ostrel->TotalStake() + amount;
    if (total > core::MaxOstrelStakeDeposit) {
      return Fail(fmt::format("Ostrel stake would exceed the cap: {}", total.get_str()));
    }
    // The record can still refuse, for instance when this source's stake is being withdrawn.
    // Returning here leaves the state as it was, as only the decoded copy was touched.
    if (Status st = ostrel->DepositStake(source, amount); !st) return st;
  } else {
    // The one place where pubkey is used; for an existing node the argument is ignored.
    ostrel =
        core::NewOstrel(core::NewStakeHolder(holder, {core::NewStake(source, amount)}), pubkey);
  }
  Upsert(*ostrel);
  sv_->SetTotalOstrelStake(sv_->GetTotalOstrelStake() + amount);
  return {};
}

Expected<std::shared_ptr<core::Stake>> OstrelPool::WithdrawStake(const common::Address& source,
                                                                 const common::Address& holder,
                                                                 uint64_t currentHeight) {
  if (readOnly_) Stop("OstrelPool.WithdrawStake: the pool is read-only");
  std::shared_ptr<core::Ostrel> ostrel = Get(holder);
  // An unknown holder is an ordinary refusal, unlike the mismatch below, which means that the
  // stored state is broken.
  if (!ostrel) return Fail(fmt::format("No matched stake holder address found: {}", holder.Hex()));
  if (HolderOf(*ostrel) != holder) {
    Stop(fmt::format("OstrelPool.WithdrawStake: holder mismatch, ostrel.Holder = {}, holder = {}",
                     HolderOf(*ostrel).Hex(), holder.Hex()));
  }
  auto stake = ostrel->WithdrawStake(source, currentHeight);
  if (!stake) return Fail(stake.error());
  // The record is stored back with the stake marked withdrawn, not deleted, even when no active
  // stake is left.
  Upsert(*ostrel);
  // Marking a stake withdrawn leaves its Amount in place, so it can still be subtracted here.
  sv_->SetTotalOstrelStake(sv_->GetTotalOstrelStake() - (*stake)->Amount);
  return *stake;
}

}  // namespace corvex::ledger::state
