// The halting instructions beside STOP: RETURN, REVERT and SELFDESTRUCT. How the frame
// ends is the table's flags' business; these hand over the output or move the balance.

#include "chain/vm/contract.h"
#include "chain/vm/evm.h"
#include "chain/vm/instructions.h"
#include "chain/vm/interpreter.h"
#include "chain/vm/memory.h"
#include "chain/vm/state_db.h"

namespace corvex::vm {
namespace {

// Memory bytes p to p + n - 1, copied out so that they outlive the frame's memory; empty
// when n is 0, whatever p holds.
std::vector<uint8_t> Output(Memory& memory, Stack& stack) {
  const Word p = stack.pop(), n = stack.pop();
  if (n.IsZero()) return {};
  return memory.Get(static_cast<int64_t>(p.Uint64()), static_cast<int64_t>(n.Uint64()));
}

}  // namespace

ExecResult opReturn(uint64_t&, EVMInterpreter&, Contract&, Memory& memory, Stack& stack) {
  return {Output(memory, stack), {}};
}

ExecResult opRevert(uint64_t&, EVMInterpreter&, Contract&, Memory& memory, Stack& stack) {
  return {Output(memory, stack), {}};
}

ExecResult opSuicide(uint64_t&, EVMInterpreter& interpreter, Contract& contract, Memory&,
                     Stack& stack) {
  StateDB& db = *interpreter.evm->StateDB;
  const mpz_class balance = db.GetBalance(contract.Address());
  db.AddBalance(ToAddress(stack.pop()), balance);
  db.Suicide(contract.Address());
  return {};
}

}  // namespace corvex::vm
