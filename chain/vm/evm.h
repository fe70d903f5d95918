// EVM: the machine object that owns the interpreters and the call-frame bookkeeping they
// share: the call depth, the abort flag that Cancel sets, the gas a pending call may hand
// on (callGasTemp), and the chain configuration. It runs the four kinds of message call and
// the two kinds of contract creation, each in a frame of its own that a state snapshot
// undoes when it fails.
//
// Every call and creation carries two amounts: value in Zolt (the gas token) and
// corvexValue in Corvex beside it. Below HeightCorvexInContracts the Corvex amount is
// neither tested nor moved. An EVM whose vmConfig.Variant is MachineVariant::Relay is the
// relay node's older single-value machine (interpreter.h): it takes the one-value forms
// of the calls and creations, and any Corvex amount handed to it is dropped.
//
// Stack: every frame runs on the caller's thread, nested inside the frame that called it,
// so a run as deep as the depth limit allows (1,025 frames, depths 0 to 1024) takes about
// 1.4 MiB of that thread's stack: some 1,360 bytes a frame as built with -O2, more with
// sanitizers. A thread that runs the machine needs that much stack beside its own (the
// default 8 MiB of a Linux thread is plenty).
//
// Thread safety: one EVM serves one thread at a time, except Cancel, which any thread may
// call; the interpreter loop reads the flag once per step.
#pragma once

#include <gmpxx.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "chain/common/address.h"
#include "chain/common/hash.h"
#include "chain/vm/contract.h"
#include "chain/vm/interpreter.h"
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

// What a call hands back: its output, the gas it did not use, and its error. A revert
// carries both its data and errExecutionReverted.
struct CallResult {
  std::vector<uint8_t> ret;
  uint64_t leftOverGas = 0;
  Error err;
};

// What a creation hands back; address is the zero address when the creation failed before
// its address was claimed.
struct CreateResult {
  std::vector<uint8_t> ret;
  common::Address address;
  uint64_t leftOverGas = 0;
  Error err;
};

// The largest depth at which a call or creation still starts a frame.
inline constexpr int kCallCreateDepth = 1024;
// The gas a creation pays per byte of the code it stores.
inline constexpr uint64_t kCreateDataGas = 200;
// The gas added for the callee of a CALL or CALLCODE that carries Zolt.
inline constexpr uint64_t kCallStipend = 2300;

class EVM {
 public:
  // config (and statedb, when given) must outlive the EVM. The EVM makes its own
  // EVMInterpreter from vmConfig; an empty jump table stands for the Constantinople one.
  explicit EVM(const params::ChainConfig* config, vm::StateDB* statedb = nullptr,
               vm::Context ctx = {}, vm::Config vmConfig = {});
  EVM(const EVM&) = delete;
  EVM& operator=(const EVM&) = delete;
  ~EVM();

  // Calls addr's code (or the precompile at addr) in a frame of addr's own, moving value
  // (and, from HeightCorvexInContracts, corvexValue) from the caller to addr first.
  CallResult Call(ContractRef& caller, const common::Address& addr, std::span<const uint8_t> input,
                  uint64_t gas, const mpz_class& value, const mpz_class& corvexValue);
  // The single-value forms: the same with no Corvex amount.
  CallResult Call(ContractRef& caller, const common::Address& addr, std::span<const uint8_t> input,
                  uint64_t gas, const mpz_class& value);
  CallResult CallCode(ContractRef& caller, const common::Address& addr,
                      std::span<const uint8_t> input, uint64_t gas, const mpz_class& value);
  CreateResult Create(ContractRef& caller, std::vector<uint8_t> code, uint64_t gas,
                      const mpz_class& value);
  CreateResult Create2(ContractRef& caller, std::vector<uint8_t> code, uint64_t gas,
                       const mpz_class& endowment, const mpz_class& salt);
  // Runs addr's code on the caller's own account; nothing is moved.
  CallResult CallCode(ContractRef& caller, const common::Address& addr,
                      std::span<const uint8_t> input, uint64_t gas, const mpz_class& value,
                      const mpz_class& corvexValue);
  // Runs addr's code in the caller's frame context: its caller and both amounts. caller
  // must be a Contract (a running frame); anything else is a misuse that ends the process.
  CallResult DelegateCall(ContractRef& caller, const common::Address& addr,
                          std::span<const uint8_t> input, uint64_t gas);
  // Calls addr read-only: no state change is allowed in it or anything it calls.
  CallResult StaticCall(ContractRef& caller, const common::Address& addr,
                        std::span<const uint8_t> input, uint64_t gas);
  // Creates a contract at the address given by the caller's address and nonce.
  CreateResult Create(ContractRef& caller, std::vector<uint8_t> code, uint64_t gas,
                      const mpz_class& value, const mpz_class& corvexValue);
  // Creates a contract at the address given by the caller, the salt and the code's hash.
  CreateResult Create2(ContractRef& caller, std::vector<uint8_t> code, uint64_t gas,
                       const mpz_class& endowment, const mpz_class& corvexEndowment,
                       const mpz_class& salt);

  // Ends the running frames before their next instruction, with no data and no error.
  void Cancel() { abort.store(1, std::memory_order_relaxed); }
  bool Cancelled() const { return abort.load(std::memory_order_relaxed) != 0; }

  vm::Interpreter* Interpreter() const { return interpreter; }
  // The height whose switches apply (precompile set and prices, Corvex amounts, code-size
  // limit): the block's, from the StateDB, for the chain node's machine; 0, below every
  // switch, for the relay node's, which asks the StateDB for none.
  uint64_t RulesHeight() const;
  bool SingleValue() const { return vmConfig.Variant == MachineVariant::Relay; }
  const params::ChainConfig* ChainConfig() const { return chainConfig; }

  vm::Context Context;
  vm::StateDB* StateDB;
  int depth = 0;
  const params::ChainConfig* chainConfig;
  vm::Config vmConfig;
  std::vector<std::unique_ptr<vm::Interpreter>> interpreters;
  vm::Interpreter* interpreter = nullptr;
  std::atomic<int32_t> abort{0};
  uint64_t callGasTemp = 0;

 private:
  Word FrameCorvex(const mpz_class& corvexValue) const;
  RunResult run(Contract& contract, std::span<const uint8_t> input, bool readOnly);
  CreateResult create(ContractRef& caller, codeAndHash& ch, uint64_t gas, const mpz_class& value,
                      const mpz_class& corvexValue, const common::Address& address);
  // Restores the snapshot after a failed frame and, unless it reverted, takes its gas.
  CallResult endFrame(Contract& contract, const common::Hash& snapshot, RunResult r);
};

}  // namespace corvex::vm
