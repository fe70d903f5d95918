#include "chain/vm/interpreter.h"

#include "chain/vm/errors.h"
#include "chain/vm/evm.h"
#include "chain/vm/int_pool.h"

namespace corvex::vm {

RunResult EVMInterpreter::Run(Contract& contract, std::span<const uint8_t> input,
                              bool wantReadOnly) {
  // The outermost run of this interpreter takes an integer pool and hands it back at the
  // end; nested runs find it present.
  const bool ownPool = intPool == nullptr;
  if (ownPool) intPool = poolOfIntPools().get();
  ++evm->depth;
  // A nested run that is not read-only never clears the flag an outer one set.
  const bool setReadOnly = wantReadOnly && !readOnly;
  if (setReadOnly) readOnly = true;
  returnData.clear();

  // Undoes the above in reverse order, on every way out.
  auto finish = [&] {
    if (setReadOnly) readOnly = false;
    --evm->depth;
    if (ownPool) {
      poolOfIntPools().put(std::move(intPool));
      intPool.reset();
    }
  };

  if (contract.Code.empty()) {
    finish();
    return {};
  }

  Memory mem;
  Stack stack;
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
      if (!gas || !contract.UseGas(*gas)) {
        result.err = ErrOutOfGas;
        break;
      }
      cost = *gas;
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
  intPool->put(stack.Data());
  finish();
  return result;
}

}  // namespace corvex::vm
