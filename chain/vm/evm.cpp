/*
 * Runs message calls and contract creations as nested frames over one shared state. An entry point
 * first tests the depth, and the balances where it is given amounts, then takes a state snapshot,
 * builds a Contract holding the gas and amounts, and passes it to run, which picks a precompile or
 * an interpreter. The four calls settle the outcome in endFrame; create settles its own, because
 * it must also price and store the code that the run returned. The depth is read here but not
 * changed, whereas the interpreter slot is swapped for the length of a run and put back.
 */
#include "chain/vm/evm.h"

#include <chrono>

#include "chain/crypto/keys/keys.h"
#include "chain/crypto/sha3/sha3.h"
#include "chain/vm/errors.h"
#include "chain/vm/params/gas_table.h"
#include "chain/vm/precompiled.h"
#include "chain/vm/state_db.h"
#include "chain/vm/transfer.h"

namespace corvex::vm {
namespace {

// Keccak-256 of empty input: the code hash of an account without code.
const common::Hash& EmptyCodeHash() {
  // Computed on first use and kept; the language makes the initialisation of a local static happen
  // once even when threads race to it.
  static const common::Hash h = [] {
    common::Hash out;
    crypto::Keccak256Digest({}, out.data());
    return out;
  }();
  return h;
}

Word ToWord(const mpz_class& v) { return Word::FromBig(v); }

const mpz_class kNoCorvex;  // zero

}  // namespace

EVM::EVM(const params::ChainConfig* config, vm::StateDB* statedb, vm::Context ctx, vm::Config cfg)
    : Context(std::move(ctx)), StateDB(statedb), chainConfig(config), vmConfig(std::move(cfg)) {
  // The copy lets the default table be filled in for the interpreter while vmConfig stays as it
  // was given. The STOP entry is the probe for an empty table, so a table without a valid STOP is
  // replaced whole.
  vm::Config interpCfg = vmConfig;
  if (!interpCfg.JumpTable[STOP].valid) interpCfg.JumpTable = newConstantinopleInstructionSet();
  interpreters.push_back(
      std::make_unique<EVMInterpreter>(this, std::move(interpCfg), params::CorvexGasTable));
  // A bare pointer into the owned list. It stays good when interpreters are added, since the
  // vector then moves the unique_ptrs and not the objects they own.
  interpreter = interpreters.front().get();
}

EVM::~EVM() = default;

// The Corvex amount a new frame carries: none in the single-value machine.
Word EVM::FrameCorvex(const mpz_class& corvexValue) const {
  return SingleValue() ? Word() : ToWord(corvexValue);
}

uint64_t EVM::RulesHeight() const { return SingleValue() ? 0 : StateDB->GetBlockHeight(); }

// The precompile lookup goes by CodeAddr, not by the account the frame runs on, so CallCode and
// DelegateCall reach precompiles too, and code stored at a precompile's address does not run.
// Otherwise the first interpreter that accepts the code gets the frame, which makes the list's
// order matter. If none accepts it, the error returned makes the frame fail and lose its gas.
RunResult EVM::run(Contract& contract, std::span<const uint8_t> input, bool readOnly) {
  if (contract.CodeAddr != nullptr) {
    if (const PrecompiledContract* p = FindPrecompile(RulesHeight(), *contract.CodeAddr)) {
      return RunPrecompiledContract(*this, *p, input, contract, readOnly);
    }
  }
  for (auto& candidate : interpreters) {
    if (!candidate->CanRun(contract.Code)) continue;
    // The interpreter in use goes back to the previous one however the run ends, an
    // exception from the state included.
    struct Swap {
      vm::Interpreter*& slot;
      vm::Interpreter* previous;
      ~Swap() { slot = previous; }
    } swap{interpreter, interpreter};
    // Must follow the making of swap, which has by then bound the slot and copied its old value.
    // Nested runs unwind innermost first, so each puts back what its own caller was using.
    interpreter = candidate.get();
    return candidate->Run(contract, input, readOnly);
  }
  return {{}, ErrNoCompatibleInterpreter};
}

CallResult EVM::endFrame(Contract& contract, const common::Hash& snapshot, RunResult r) {
  if (r.err) {
    StateDB->RevertToSnapshot(snapshot);
    // The gas is zeroed before the result below reads it. A frame given 1000 gas that reverts
    // after using 18 hands back 982; one that meets an invalid opcode hands back 0. The output is
    // passed on in both cases.
    if (!r.err.Is(errExecutionReverted)) contract.Gas = 0;
  }
  return {std::move(r.data), contract.Gas, std::move(r.err)};
}

CallResult EVM::Call(ContractRef& caller, const common::Address& addr,
                     std::span<const uint8_t> input, uint64_t gas, const mpz_class& value,
                     const mpz_class& corvexValue) {
  // A nested call under NoRecursion reports success, with no output and all its gas, although
  // nothing ran.
  if (vmConfig.NoRecursion && depth > 0) return {{}, gas, {}};
  if (depth > kCallCreateDepth) return {{}, gas, ErrDepth};
  const uint64_t height = RulesHeight();
  const common::Address from = caller.Address();
  // The balance tests come before the snapshot and before any write, so these returns have nothing
  // to undo and give back all the gas.
  if (!CanTransfer(*StateDB, from, value)) return {{}, gas, ErrInsufficientBalance};
  const bool corvex = SupportCorvexTransferInEVM(height);
  if (corvex && !CanTransferCorvex(*StateDB, from, corvexValue)) {
    return {{}, gas, ErrInsufficientCorvexBlance};
  }
  // Taken before the account is made and the amounts move, so a failed frame undoes those steps as
  // well as its own writes.
  const common::Hash snapshot = StateDB->Snapshot();
  if (!StateDB->Exist(addr)) {
    // Only the Zolt amount decides here: an absent address that is no precompile and is sent none
    // is not created, and the call succeeds before either transfer.
    if (FindPrecompile(height, addr) == nullptr && value == 0) {
      // No code runs on this path, so a tracer of the outermost call hears both its start and its
      // end here, with no gas used.
      if (vmConfig.Debug && vmConfig.Tracer != nullptr && depth == 0) {
        vmConfig.Tracer->CaptureStart(from, addr, false, input, gas, ToWord(value));
        vmConfig.Tracer->CaptureEnd({}, 0, 0, Error());
      }
      return {{}, gas, {}};
    }
    if (corvex) {
      StateDB->CreateAccountWithPreviousBalance(addr);
    } else {
      StateDB->CreateAccount(addr);
    }
  }
  Transfer(*StateDB, from, addr, value);
  if (corvex) TransferCorvex(*StateDB, from, addr, corvexValue);

  // The contract is handed pointers to this reference and to codeAddr below, so both are locals
  // that live until the run has ended.
  AccountRef to(addr);
  auto contract = Contract::NewContract(&caller, &to, ToWord(value), FrameCorvex(corvexValue), gas);
  const common::Address codeAddr = addr;
  contract->SetCallCode(&codeAddr, StateDB->GetCodeHash(addr), StateDB->GetCode(addr));
  // The contract goes by reference, so endFrame sees the gas that the run left in it.
  return endFrame(*contract, snapshot, run(*contract, input, false));
}

CallResult EVM::CallCode(ContractRef& caller, const common::Address& addr,
                         std::span<const uint8_t> input, uint64_t gas, const mpz_class& value,
                         const mpz_class& corvexValue) {
  if (vmConfig.NoRecursion && depth > 0) return {{}, gas, {}};
  if (depth > kCallCreateDepth) return {{}, gas, ErrDepth};
  const common::Address from = caller.Address();
  // The caller must hold the value although no transfer follows; the code still sees it as its
  // call value.
  if (!CanTransfer(*StateDB, from, value)) return {{}, gas, ErrInsufficientBalance};
  // The Corvex test of CallCode came later than that of the other calls.
  if (SupportWrappedCorvex(RulesHeight()) && !CanTransferCorvex(*StateDB, from, corvexValue)) {
    return {{}, gas, ErrInsufficientCorvexBlance};
  }
  const common::Hash snapshot = StateDB->Snapshot();
  // The frame's own account is the caller's, so storage writes land there; addr supplies nothing
  // but the code.
  AccountRef to(from);
  auto contract = Contract::NewContract(&caller, &to, ToWord(value), FrameCorvex(corvexValue), gas);
  const common::Address codeAddr = addr;
  contract->SetCallCode(&codeAddr, StateDB->GetCodeHash(addr), StateDB->GetCode(addr));
  return endFrame(*contract, snapshot, run(*contract, input, false));
}

CallResult EVM::DelegateCall(ContractRef& caller, const common::Address& addr,
                             std::span<const uint8_t> input, uint64_t gas) {
  if (vmConfig.NoRecursion && depth > 0) return {{}, gas, {}};
  if (depth > kCallCreateDepth) return {{}, gas, ErrDepth};
  const common::Hash snapshot = StateDB->Snapshot();
  AccountRef to(caller.Address());
  auto contract = Contract::NewContract(&caller, &to, Word(), Word(), gas);
  contract->AsDelegate();
  const common::Address codeAddr = addr;
  contract->SetCallCode(&codeAddr, StateDB->GetCodeHash(addr), StateDB->GetCode(addr));
  return endFrame(*contract, snapshot, run(*contract, input, false));
}

CallResult EVM::StaticCall(ContractRef& caller, const common::Address& addr,
                           std::span<const uint8_t> input, uint64_t gas) {
  if (vmConfig.NoRecursion && depth > 0) return {{}, gas, {}};
  if (depth > kCallCreateDepth) return {{}, gas, ErrDepth};
  const common::Hash snapshot = StateDB->Snapshot();
  AccountRef to(addr);
  auto contract = Contract::NewContract(&caller, &to, Word(), Word(), gas);
  const common::Address codeAddr = addr;
  contract->SetCallCode(&codeAddr, StateDB->GetCodeHash(addr), StateDB->GetCode(addr));
  // The last argument makes the run read-only. An absent target is not created; its empty code
  // simply runs to success.
  return endFrame(*contract, snapshot, run(*contract, input, true));
}

CreateResult EVM::create(ContractRef& caller, codeAndHash& ch, uint64_t gas, const mpz_class& value,
                         const mpz_class& corvexValue, const common::Address& address) {
  if (depth > kCallCreateDepth) return {{}, {}, gas, ErrDepth};
  const common::Address from = caller.Address();
  if (!CanTransfer(*StateDB, from, value)) return {{}, {}, gas, ErrInsufficientBalance};
  const uint64_t height = RulesHeight();
  const bool corvex = SupportCorvexTransferInEVM(height);
  if (corvex && !CanTransferCorvex(*StateDB, from, corvexValue)) {
    return {{}, {}, gas, ErrInsufficientCorvexBlance};
  }
  // Raised before the snapshot, so the nonce stays raised when the creation fails from here on, by
  // collision included. The depth and balance failures above leave it alone.
  StateDB->SetNonce(from, StateDB->GetNonce(from) + 1);

  // An address counts as taken if it has a nonce or code; a balance alone does not matter. The
  // zero hash and the hash of empty input both mean that there is no code. A collision takes all
  // the gas and returns the zero address.
  const common::Hash existing = StateDB->GetCodeHash(address);
  if (StateDB->GetNonce(address) != 0 ||
      (existing != common::Hash() && existing != EmptyCodeHash())) {
    return {{}, {}, 0, ErrContractAddressCollision};
  }
  const common::Hash snapshot = StateDB->Snapshot();
  if (corvex) {
    StateDB->CreateAccountWithPreviousBalance(address);
  } else {
    StateDB->CreateAccount(address);
  }
  Transfer(*StateDB, from, address, value);
  if (corvex) TransferCorvex(*StateDB, from, address, corvexValue);

  AccountRef to(address);
  auto contract = Contract::NewContract(&caller, &to, ToWord(value), FrameCorvex(corvexValue), gas);
  const common::Address codeAddr = address;
  contract->SetCodeOptionalHash(&codeAddr, ch);

  // Tested this late, unlike in the calls, so a nested creation under NoRecursion keeps its raised
  // nonce, its account and its transfers.
  if (vmConfig.NoRecursion && depth > 0) return {{}, address, gas, {}};
  const bool trace = vmConfig.Debug && vmConfig.Tracer != nullptr && depth == 0;
  const auto start = std::chrono::steady_clock::now();
  if (trace) vmConfig.Tracer->CaptureStart(from, address, true, ch.code, gas, ToWord(value));

  RunResult r = run(*contract, {}, false);
  const bool tooLong = r.data.size() > MaxCodeSize(height);
  if (!r.err && !tooLong) {
    // The stored code is paid for from what the init code left: 2 bytes cost 400 gas, 100 bytes
    // 20000. If the gas falls short, nothing is stored and the creation fails.
    if (contract->UseGas(r.data.size() * kCreateDataGas)) {
      StateDB->SetCode(address, r.data);
    } else {
      r.err = ErrCodeStoreOutOfGas;
    }
  }
  if (tooLong || r.err) {
    StateDB->RevertToSnapshot(snapshot);
    // For code that is too long r.err is still empty here, which is no revert, so the gas is
    // taken; the size error is filled in afterwards.
    if (!r.err.Is(errExecutionReverted)) contract->Gas = 0;
  }
  if (tooLong && !r.err) r.err = errMaxCodeSizeExceeded;
  if (trace) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
    // Has to follow the settling above: a failure that zeroed the gas is then reported as having
    // used all of it.
    vmConfig.Tracer->CaptureEnd(r.data, gas - contract->Gas, nanos, r.err);
  }
  return {std::move(r.data), address, contract->Gas, std::move(r.err)};
}

CreateResult EVM::Create(ContractRef& caller, std::vector<uint8_t> code, uint64_t gas,
                         const mpz_class& value, const mpz_class& corvexValue) {
  const common::Address from = caller.Address();
  // The nonce is read before create raises it, so an account at nonce 3 creates at the address for
  // 3 and ends at 4.
  const common::Address address = crypto::CreateAddress(from, StateDB->GetNonce(from));
  codeAndHash ch{std::move(code), {}};
  return create(caller, ch, gas, value, corvexValue, address);
}

CreateResult EVM::Create2(ContractRef& caller, std::vector<uint8_t> code, uint64_t gas,
                          const mpz_class& endowment, const mpz_class& corvexEndowment,
                          const mpz_class& salt) {
  codeAndHash ch{std::move(code), {}};
  // This is the hash of the init code, not of the code it returns. The nonce plays no part in the
  // address, so the same caller, code and salt give the same address again.
  const common::Hash& codeHash = ch.Hash();
  const common::Address address =
      crypto::CreateAddress2(caller.Address(), ToHash(ToWord(salt)), codeHash);
  return create(caller, ch, gas, endowment, corvexEndowment, address);
}

CallResult EVM::Call(ContractRef& caller, const common::Address& addr,
                     std::span<const uint8_t> input, uint64_t gas, const mpz_class& value) {
  return Call(caller, addr, input, gas, value, kNoCorvex);
}

CallResult EVM::CallCode(ContractRef& caller, const common::Address& addr,
                         std::span<const uint8_t> input, uint64_t gas, const mpz_class& value) {
  return CallCode(caller, addr, input, gas, value, kNoCorvex);
}

CreateResult EVM::Create(ContractRef& caller, std::vector<uint8_t> code, uint64_t gas,
                         const mpz_class& value) {
  return Create(caller, std::move(code), gas, value, kNoCorvex);
}

CreateResult EVM::Create2(ContractRef& caller, std::vector<uint8_t> code, uint64_t gas,
                          const mpz_class& endowment, const mpz_class& salt) {
  // The endowment, the Corvex amount and the salt share one type, so the compiler would not notice
  // them swapped; the zero goes before the salt.
  return Create2(caller, std::move(code), gas, endowment, kNoCorvex, salt);
}

}  // namespace corvex::vm
