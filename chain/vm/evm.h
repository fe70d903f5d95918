// EVM: the machine object that owns the interpreters and the call-frame bookkeeping they
// share: the call depth, the abort flag that Cancel sets, the gas a pending call may hand
// on (callGasTemp), and the chain configuration. Calls, creations and the state interface
// build on it.
//
// Thread safety: one EVM serves one thread at a time, except Cancel, which any thread may
// call; the interpreter loop reads the flag once per step.
#pragma once

#include <gmpxx.h>

#include <atomic>
#include <cstdint>
#include <functional>

#include "chain/common/address.h"
#include "chain/common/hash.h"
#include "chain/vm/params/config.h"

namespace corvex::vm {

class StateDB;

using CanTransferFunc =
    std::function<bool(StateDB& db, const common::Address& addr, const mpz_class& amount)>;
using TransferFunc = std::function<void(StateDB& db, const common::Address& sender,
                                        const common::Address& recipient, const mpz_class& amount)>;
using GetHashFunc = std::function<common::Hash(uint64_t number)>;

// The block and transaction a run belongs to. The instructions read Origin, GasPrice,
// GasLimit, BlockNumber and Time; the rest is carried.
struct Context {
  CanTransferFunc CanTransfer;
  TransferFunc Transfer;
  GetHashFunc GetHash;
  common::Address Origin;
  mpz_class GasPrice;
  common::Address Coinbase;
  uint64_t GasLimit = 0;
  mpz_class BlockNumber;
  mpz_class Time;
  mpz_class Difficulty;
};

class EVM {
 public:
  // config (and statedb, when given) must outlive the EVM.
  explicit EVM(const params::ChainConfig* config, vm::StateDB* statedb = nullptr,
               vm::Context ctx = {})
      : Context(std::move(ctx)), StateDB(statedb), chainConfig(config) {}
  EVM(const EVM&) = delete;
  EVM& operator=(const EVM&) = delete;

  // Ends the running frames before their next instruction, with no data and no error.
  void Cancel() { abort.store(1, std::memory_order_relaxed); }
  bool Cancelled() const { return abort.load(std::memory_order_relaxed) != 0; }

  vm::Context Context;
  vm::StateDB* StateDB;
  const params::ChainConfig* chainConfig;
  int depth = 0;
  std::atomic<int32_t> abort{0};
  uint64_t callGasTemp = 0;
};

}  // namespace corvex::vm
