// MemoryStateDB: a small in-memory StateDB for the machine's tests. Snapshots copy the
// whole state; RevertToSnapshot goes back to the copy named by the identifier.
//
// With olderInterface set it stands for the relay node's older StateDB, which lacks five
// operations: a call of any of them goes to onAbsentOperation (variant_test_util.h makes
// it fail the running test), or ends the process when nothing is installed there.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "chain/crypto/sha3/sha3.h"
#include "chain/vm/interpreter.h"
#include "chain/vm/state_db.h"

namespace corvex::vm::testutil {

inline void (*onAbsentOperation)(const char* op) = nullptr;

// The two builds of the machine, for the suites that run over both.
inline constexpr MachineVariant kVariants[] = {MachineVariant::ChainNode, MachineVariant::Relay};
inline Config VariantConfig(MachineVariant v) {
  Config c;
  c.Variant = v;
  return c;
}

class MemoryStateDB : public StateDB {
 public:
  struct Account {
    mpz_class balance, corvex, stake;
    uint64_t nonce = 0;
    std::vector<uint8_t> code;
    std::map<common::Hash, common::Hash> storage;
    std::map<common::Hash, common::Hash> committed;  // values at the start of the transaction
    bool suicided = false;
  };

  void AddBalance(const common::Address& a, const mpz_class& v) override {
    accounts[a].balance += v;
  }
  void AddLog(const ledger::types::Log& log) override { logs.push_back(log); }
  void AddRefund(uint64_t gas) override { refund += gas; }
  void AddCorvexBalance(const common::Address& a, const mpz_class& v) override {
    Absent("AddCorvexBalance");
    accounts[a].corvex += v;
  }
  void CreateAccount(const common::Address& a) override { accounts[a] = Account(); }
  void CreateAccountWithPreviousBalance(const common::Address& a) override {
    Absent("CreateAccountWithPreviousBalance");
    Account fresh;
    fresh.balance = accounts[a].balance;
    fresh.corvex = accounts[a].corvex;
    accounts[a] = fresh;
  }
  bool Empty(const common::Address& a) override {
    auto it = accounts.find(a);
    return it == accounts.end() ||
           (it->second.balance == 0 && it->second.nonce == 0 && it->second.code.empty());
  }
  bool Exist(const common::Address& a) override { return accounts.count(a) != 0; }
  std::optional<ledger::types::Account> GetAccount(const common::Address&) override {
    Absent("GetAccount");
    return std::nullopt;
  }
  mpz_class GetBalance(const common::Address& a) override { return Find(a).balance; }
  uint64_t GetBlockHeight() override {
    Absent("GetBlockHeight");
    return height;
  }
  std::vector<uint8_t> GetCode(const common::Address& a) override { return Find(a).code; }
  common::Hash GetCodeHash(const common::Address& a) override {
    auto it = accounts.find(a);
    if (it == accounts.end()) return {};
    common::Hash h;
    crypto::Keccak256Digest(it->second.code, h.data());
    return h;
  }
  int GetCodeSize(const common::Address& a) override {
    return static_cast<int>(Find(a).code.size());
  }
  common::Hash GetCommittedState(const common::Address& a, const common::Hash& k) override {
    auto& m = Find(a).committed;
    auto it = m.find(k);
    return it == m.end() ? common::Hash() : it->second;
  }
  uint64_t GetNonce(const common::Address& a) override { return Find(a).nonce; }
  uint64_t GetRefund() override { return refund; }
  common::Hash GetState(const common::Address& a, const common::Hash& k) override {
    auto& m = Find(a).storage;
    auto it = m.find(k);
    return it == m.end() ? common::Hash() : it->second;
  }
  mpz_class GetCorvexBalance(const common::Address& a) override { return Find(a).corvex; }
  mpz_class GetCorvexStake(const common::Address& a) override { return Find(a).stake; }
  bool HasSuicided(const common::Address& a) override { return Find(a).suicided; }
  void RevertToSnapshot(const common::Hash& id) override {
    size_t i = 0;
    for (int b = 24; b < 32; ++b) i = (i << 8) | id[b];
    accounts = snapshots.at(i).accounts;
    logs = snapshots.at(i).logs;
    refund = snapshots.at(i).refund;
    snapshots.resize(i);
  }
  void SetCode(const common::Address& a, const std::vector<uint8_t>& code) override {
    accounts[a].code = code;
  }
  void SetNonce(const common::Address& a, uint64_t n) override { accounts[a].nonce = n; }
  void SetState(const common::Address& a, const common::Hash& k, const common::Hash& v) override {
    accounts[a].storage[k] = v;
  }
  common::Hash Snapshot() override {
    snapshots.push_back({accounts, logs, refund});
    common::Hash id;
    // Deep call chains take over a thousand nested snapshots: eight bytes of index.
    uint64_t i = snapshots.size() - 1;
    for (int b = 31; b >= 24; --b, i >>= 8) id[b] = static_cast<uint8_t>(i);
    return id;
  }
  void SubBalance(const common::Address& a, const mpz_class& v) override {
    accounts[a].balance -= v;
  }
  void SubRefund(uint64_t gas) override { refund -= gas; }
  void SubCorvexBalance(const common::Address& a, const mpz_class& v) override {
    Absent("SubCorvexBalance");
    accounts[a].corvex -= v;
  }
  bool Suicide(const common::Address& a) override {
    auto it = accounts.find(a);
    if (it == accounts.end()) return false;
    it->second.suicided = true;
    it->second.balance = 0;
    return true;
  }

  // Serves a machine of variant v: the relay node's gets the older interface's checks.
  void UseVariant(MachineVariant v) { olderInterface = v == MachineVariant::Relay; }

  // Makes the current storage the transaction's committed values.
  void Commit() {
    for (auto& [addr, acc] : accounts) acc.committed = acc.storage;
  }

  std::map<common::Address, Account> accounts;
  std::vector<ledger::types::Log> logs;
  uint64_t refund = 0;
  uint64_t height = 0;
  bool olderInterface = false;

 private:
  void Absent(const char* op) const {
    if (!olderInterface) return;
    if (onAbsentOperation != nullptr) return onAbsentOperation(op);
    std::fprintf(stderr, "the older StateDB has no %s\n", op);
    std::abort();
  }
  struct Saved {
    std::map<common::Address, Account> accounts;
    std::vector<ledger::types::Log> logs;
    uint64_t refund;
  };
  Account& Find(const common::Address& a) {
    static Account none;
    auto it = accounts.find(a);
    if (it == accounts.end()) {
      none = Account();
      return none;
    }
    return it->second;
  }
  std::vector<Saved> snapshots;
};

}  // namespace corvex::vm::testutil
