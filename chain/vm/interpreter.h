// EVMInterpreter: the bytecode interpreter of the machine. Run executes one contract's
// code for one call frame: it fetches each opcode, looks its operation up in the jump
// table, checks the stack and the write protection, sizes the memory, charges gas through
// the operation's gas function and executes the instruction.
//
// The interpreter belongs to one EVM (which must outlive it) and runs one frame at a time;
// a frame's calls re-enter Run on the same interpreter. Its integer pool is taken from
// poolOfIntPools by the outermost Run and handed back when that Run ends.
//
// Thread safety: one thread at a time, as its EVM.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "chain/vm/contract.h"
#include "chain/vm/instruction_table.h"
#include "chain/vm/int_pool.h"
#include "chain/vm/memory.h"
#include "chain/vm/params/gas_table.h"
#include "chain/vm/stack.h"
#include "platform/error/error.h"

namespace corvex::vm {

class EVM;

// Observes a run step by step when Config.Debug is set. The interpreter calls
// CaptureState before each instruction executes, and CaptureState or CaptureFault when
// the run fails; the calls and creations call CaptureStart and CaptureEnd.
class Tracer {
 public:
  virtual ~Tracer() = default;
  virtual Error CaptureEnd(std::span<const uint8_t> output, uint64_t gasUsed, int64_t nanos,
                           const Error& err) = 0;
  virtual Error CaptureFault(EVM& env, uint64_t pc, OpCode op, uint64_t gas, uint64_t cost,
                             const Memory& memory, const Stack& stack, const Contract& contract,
                             int depth, const Error& err) = 0;
  virtual Error CaptureStart(const common::Address& from, const common::Address& to, bool create,
                             std::span<const uint8_t> input, uint64_t gas, const Word& value) = 0;
  virtual Error CaptureState(EVM& env, uint64_t pc, OpCode op, uint64_t gas, uint64_t cost,
                             const Memory& memory, const Stack& stack, const Contract& contract,
                             int depth, const Error& err) = 0;
};

// Which build of the machine an EVM is. The relay node links an older build: every call
// and creation carries one value (Zolt), there is one precompile set (0x01 to 0x08, 0xc9
// and 0xca) at its first prices, and the code-size limit is 24576 bytes. It reads no block
// height, so it behaves everywhere as the chain node's machine does below all of its
// height switches, and it never calls the StateDB operations the older build lacks
// (AddCorvexBalance, CreateAccountWithPreviousBalance, GetAccount, GetBlockHeight,
// SubCorvexBalance).
enum class MachineVariant : uint8_t {
  ChainNode,
  Relay,
};

struct Config {
  bool Debug = false;
  vm::Tracer* Tracer = nullptr;  // must outlive the runs when Debug is set
  bool NoRecursion = false;
  bool EnablePreimageRecording = false;
  vm::JumpTable JumpTable{};
  std::string EWASMInterpreter;
  std::string EVMInterpreter;
  MachineVariant Variant = MachineVariant::ChainNode;
};

// What a run hands back: the result bytes and the error that ended it, if any. A revert
// carries both its data and errExecutionReverted.
struct RunResult {
  std::vector<uint8_t> data;
  Error err;
};

// The interface through which the EVM runs code.
class Interpreter {
 public:
  virtual ~Interpreter() = default;
  virtual bool CanRun(std::span<const uint8_t> code) const = 0;
  virtual RunResult Run(Contract& contract, std::span<const uint8_t> input, bool readOnly) = 0;
};

class EVMInterpreter final : public Interpreter {
 public:
  // evm must outlive the interpreter; cfg.JumpTable must be filled.
  EVMInterpreter(EVM* evm, Config cfg, const params::GasTable& gasTable)
      : evm(evm), cfg(std::move(cfg)), gasTable(gasTable) {}
  EVMInterpreter(const EVMInterpreter&) = delete;
  EVMInterpreter& operator=(const EVMInterpreter&) = delete;

  bool CanRun(std::span<const uint8_t>) const override { return true; }
  RunResult Run(Contract& contract, std::span<const uint8_t> input, bool readOnly) override;

  EVM* evm;
  Config cfg;
  params::GasTable gasTable;
  std::unique_ptr<vm::intPool> intPool;  // present only while a Run is active
  bool readOnly = false;
  std::vector<uint8_t> returnData;
};

}  // namespace corvex::vm
