// StateDB: the machine's interface to account state, with Zolt (gas token) and Corvex
// (staking token) balances, storage, code, logs, the refund counter and snapshots. The
// chain supplies the implementation; the machine only calls it.
//
// Amounts are non-negative big integers in wei; storage keys and values are 32-byte
// hashes. Snapshot identifiers are 32 bytes, and RevertToSnapshot undoes every change
// made since the snapshot was taken.
//
// The staking precompiles (0xcc to 0xcf) also need the chain state's store view: a
// StateDB that can reach them must also be a StakingState (staking.h), whose store view
// its snapshots and reverts cover too. Any other StateDB gets their refusal.
//
// Thread safety: one machine thread at a time, as the EVM that holds it.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "chain/common/address.h"
#include "chain/common/hash.h"
#include "chain/ledger/types/account.h"
#include "chain/ledger/types/log.h"

namespace corvex::vm {

class StateDB {
 public:
  virtual ~StateDB() = default;

  virtual void AddBalance(const common::Address& addr, const mpz_class& amount) = 0;
  virtual void AddLog(const ledger::types::Log& log) = 0;
  virtual void AddRefund(uint64_t gas) = 0;
  virtual void AddCorvexBalance(const common::Address& addr, const mpz_class& amount) = 0;
  virtual void CreateAccount(const common::Address& addr) = 0;
  virtual void CreateAccountWithPreviousBalance(const common::Address& addr) = 0;
  virtual bool Empty(const common::Address& addr) = 0;
  virtual bool Exist(const common::Address& addr) = 0;
  virtual std::optional<ledger::types::Account> GetAccount(const common::Address& addr) = 0;
  virtual mpz_class GetBalance(const common::Address& addr) = 0;
  virtual uint64_t GetBlockHeight() = 0;
  virtual std::vector<uint8_t> GetCode(const common::Address& addr) = 0;
  virtual common::Hash GetCodeHash(const common::Address& addr) = 0;
  virtual int GetCodeSize(const common::Address& addr) = 0;
  virtual common::Hash GetCommittedState(const common::Address& addr, const common::Hash& key) = 0;
  virtual uint64_t GetNonce(const common::Address& addr) = 0;
  virtual uint64_t GetRefund() = 0;
  virtual common::Hash GetState(const common::Address& addr, const common::Hash& key) = 0;
  virtual mpz_class GetCorvexBalance(const common::Address& addr) = 0;
  virtual mpz_class GetCorvexStake(const common::Address& addr) = 0;
  virtual bool HasSuicided(const common::Address& addr) = 0;
  virtual void RevertToSnapshot(const common::Hash& snapshot) = 0;
  virtual void SetCode(const common::Address& addr, const std::vector<uint8_t>& code) = 0;
  virtual void SetNonce(const common::Address& addr, uint64_t nonce) = 0;
  virtual void SetState(const common::Address& addr, const common::Hash& key,
                        const common::Hash& value) = 0;
  virtual common::Hash Snapshot() = 0;
  virtual void SubBalance(const common::Address& addr, const mpz_class& amount) = 0;
  virtual void SubRefund(uint64_t gas) = 0;
  virtual void SubCorvexBalance(const common::Address& addr, const mpz_class& amount) = 0;
  virtual bool Suicide(const common::Address& addr) = 0;
};

}  // namespace corvex::vm
