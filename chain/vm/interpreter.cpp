#include "chain/vm/interpreter.h"

#include "chain/vm/errors.h"
#include "chain/vm/evm.h"
#include "chain/vm/int_pool.h"

namespace corvex::vm {

namespace {

// The end-of-run actions of one Run, undone in reverse order of their arrangement when
// the Run ends, also when an exception (log::PanicError from broken stored state, for
// one) leaves it: the read-only flag it set, the depth it raised, the pool it took.
class FrameGuard {
 public:
  FrameGuard(EVMInterpreter& in, bool wantReadOnly)
      : in_(in), ownPool_(in.intPool == nullptr), setReadOnly_(wantReadOnly && !in.readOnly) {
    // The outermost run of this interpreter takes an integer pool and hands it back at
    // the end; nested runs find it present.
    if (ownPool_) in_.intPool = poolOfIntPools().get();
    ++in_.evm->depth;
    // A nested run that is not read-only never clears the flag an outer one set.
    if (setReadOnly_) in_.readOnly = true;
  }
  ~FrameGuard() {
    if (setReadOnly_) in_.readOnly = false;
    --in_.evm->depth;
    if (ownPool_) {
      poolOfIntPools().put(std::move(in_.intPool));
      in_.intPool.reset();
    }
  }
  FrameGuard(const FrameGuard&) = delete;
  FrameGuard& operator=(const FrameGuard&) = delete;

 private:
  EVMInterpreter& in_;
  const bool ownPool_;
  const bool setReadOnly_;
};

// Hands the items left on a run's stack back to the interpreter's pool, on every way out.
class StackReturn {
 public:
  StackReturn(EVMInterpreter& in, Stack& stack) : in_(in), stack_(stack) {}
  ~StackReturn() { in_.intPool->put(stack_.Data()); }
  StackReturn(const StackReturn&) = delete;
  StackReturn& operator=(const StackReturn&) = delete;

 private:
  EVMInterpreter& in_;
  Stack& stack_;
};

}  // namespace

RunResult EVMInterpreter::Run(Contract& contract, std::span<const uint8_t> input,
                              bool wantReadOnly) {
  FrameGuard frame(*this, wantReadOnly);
  returnData.clear();

  if (contract.Code.empty()) return {};

  Memory mem;
  Stack stack;
  StackReturn stackReturn(*this, stack);
  contract.Input.assign(input.begin(), input.end());

  const JumpTable& table = cfg.JumpTable;
  const bool debug = cfg.Debug && cfg.Tracer != nullptr;
  uint64_t pc = 0;
  uint64_t cost = 0;
  // The step being traced: its pc, its gas before the step, and whether it was reported.
  uint64_t pcCopy = 0, gasCopy = 0;
  bool logged = false;
  OpCode op = STOP;
  RunResult result;

  while (!evm->Cancelled()) {
    if (debug) {
      logged = false;
      pcCopy = pc;
      gasCopy = contract.Gas;
    }
    op = contract.GetOp(pc);
    const operation& operation = table[op];
    if (!operation.valid) {
      result.err = ErrInvalidOpCode(op);
      break;
    }
    if (Error e = operation.validateStack(stack)) {
      result.err = std::move(e);
      break;
    }
    if (readOnly && (operation.writes || (op == CALL && !stack.Back(2).IsZero()))) {
      result.err = errWriteProtection;
      break;
    }
    uint64_t memorySize = 0;
    if (operation.memorySize != nullptr) {
      const MemorySize ms = operation.memorySize(stack);
      // Whole words; an end above 2^64 - 32 would need 2^59 words, whose size is 2^64.
      if (ms.overflow || ms.size > UINT64_MAX - 31) {
        result.err = errGasUintOverflow;
        break;
      }
      memorySize = (ms.size + 31) / 32 * 32;
    }
    if (operation.gasCost != nullptr) {
      auto gas = operation.gasCost(gasTable, *evm, contract, stack, mem, memorySize);
      // The tracer is told the last cost computed, also one the contract cannot pay.
      if (gas) cost = *gas;
      if (!gas || !contract.UseGas(*gas)) {
        result.err = ErrOutOfGas;
        break;
      }
    } else {
      cost = operation.constantGas;
      if (!contract.UseGas(cost)) {
        result.err = ErrOutOfGas;
        break;
      }
    }
    if (memorySize > mem.Len()) mem.Resize(memorySize);
    if (debug) {
      cfg.Tracer->CaptureState(*evm, pc, op, gasCopy, cost, mem, stack, contract, evm->depth,
                               Error());
      logged = true;
    }

    ExecResult r = operation.execute(pc, *this, contract, mem, stack);
    if (operation.returns) returnData = r.data;
    if (r.err) {
      result.err = std::move(r.err);
      break;
    }
    if (operation.reverts) {
      result.data = std::move(r.data);
      result.err = errExecutionReverted;
      break;
    }
    if (operation.halts) {
      result.data = std::move(r.data);
      break;
    }
    if (!operation.jumps) ++pc;
  }

  if (debug && result.err) {
    if (!logged) {
      cfg.Tracer->CaptureState(*evm, pcCopy, op, gasCopy, cost, mem, stack, contract, evm->depth,
                               result.err);
    } else {
      cfg.Tracer->CaptureFault(*evm, pcCopy, op, gasCopy, cost, mem, stack, contract, evm->depth,
                               result.err);
    }
  }
  return result;
}

}  // namespace corvex::vm
