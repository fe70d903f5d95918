// OstrelPool: the Ostrel records kept in a ledger state view, one per node under
// "ls/ostrel/" + the node's address, with the deposit and withdrawal rules of the tier
// and the running total of all Ostrel stakes ("ls/ostreltas") kept in step.
//
// It offers the operations of core::OstrelPool that a state can answer (Get, Upsert,
// DepositStake, WithdrawStake); the pool-wide queries (Contains, GetAll, GetPubKeys,
// RandomRewardWeight) are not kept here.
//
// Deposits: each amount, and a node's total of active stakes after it, must lie within
// MinOstrelStakeDeposit and MaxOstrelStakeDeposit (both bounds allowed; withdrawn stakes
// do not count). An existing node keeps its BLS key. Refusals are error values and change
// nothing.
//
// Broken state stops the state transition: a write to a read-only pool, a record stored
// under another holder's key, or stored bytes that cannot be decoded are written to the
// standard log at the panic level, which throws log::PanicError.
//
// Thread safety: none. A pool and its view belong to the one state transition using them.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <memory>

#include "chain/common/address.h"
#include "chain/core/ostrel.h"
#include "chain/crypto/bls/bls.h"
#include "chain/ledger/state/store_view.h"
#include "platform/error/error.h"

namespace corvex::ledger::state {

class OstrelPool {
 public:
  // A pool over *sv, which must outlive it; a read-only pool refuses every write.
  OstrelPool(StoreView* sv, bool readOnly) : readOnly_(readOnly), sv_(sv) {}
  OstrelPool(const OstrelPool&) = delete;
  OstrelPool& operator=(const OstrelPool&) = delete;

  // Callers make the pool writable for the duration of one operation.
  void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }
  bool ReadOnly() const { return readOnly_; }

  // The node's record, or null.
  std::shared_ptr<core::Ostrel> Get(const common::Address& address);
  // Stores the record under its holder's key.
  void Upsert(const core::Ostrel& ostrel);
  // Adds amount from source to holder's record, making the record with pubkey when the
  // node is new, and raises the total. blockHeight plays no part.
  Status DepositStake(const common::Address& source, const common::Address& holder,
                      const mpz_class& amount, const crypto::bls::PublicKey& pubkey,
                      uint64_t blockHeight);
  // Marks source's stake in holder's record withdrawn (returnable from currentHeight +
  // 28800), lowers the total by its amount and answers the stake.
  Expected<std::shared_ptr<core::Stake>> WithdrawStake(const common::Address& source,
                                                       const common::Address& holder,
                                                       uint64_t currentHeight);

 private:
  bool readOnly_;
  StoreView* sv_;
};

}  // namespace corvex::ledger::state
