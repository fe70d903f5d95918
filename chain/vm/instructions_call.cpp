// The instructions that start another frame: the message calls CALL, CALLCODE,
// DELEGATECALL and STATICCALL and the creations CREATE and CREATE2. They gather the
// operands, hand gas and value on to the EVM and report the outcome on the stack, in
// memory and through the interpreter's return data; a failed call or creation never fails
// the calling frame. The Corvex amount they pass is always zero: contract code moves
// Corvex only through the chain's precompiles.

#include "chain/vm/contract.h"
#include "chain/vm/errors.h"
#include "chain/vm/evm.h"
#include "chain/vm/instructions.h"
#include "chain/vm/interpreter.h"
#include "chain/vm/memory.h"

namespace corvex::vm {
namespace {

// Memory bytes p to p + n - 1, copied; empty when n is 0.
std::vector<uint8_t> Slice(Memory& memory, const Word& p, const Word& n) {
  if (n.IsZero()) return {};
  return memory.Get(static_cast<int64_t>(p.Uint64()), static_cast<int64_t>(n.Uint64()));
}

// Pushes 1 for success, 0 for failure; a successful or reverted call's output goes to
// memory at q, at most r bytes of it, the rest of the area keeping its bytes.
void Report(Stack& stack, Memory& memory, const CallResult& r, const Word& q, const Word& rs) {
  stack.push(r.err ? Word() : Word(1));
  if (!r.err || r.err.Is(errExecutionReverted)) {
    const uint64_t n = std::min<uint64_t>(rs.Uint64(), r.ret.size());
    if (n > 0) memory.Set(q.Uint64(), n, std::span<const uint8_t>(r.ret.data(), n));
  }
}

using ValueCall = CallResult (EVM::*)(ContractRef&, const common::Address&,
                                      std::span<const uint8_t>, uint64_t, const mpz_class&,
                                      const mpz_class&);
using PlainCall = CallResult (EVM::*)(ContractRef&, const common::Address&,
                                      std::span<const uint8_t>, uint64_t);

ExecResult WithValue(ValueCall call, EVMInterpreter& interpreter, Contract& contract,
                     Memory& memory, Stack& stack) {
  EVM& evm = *interpreter.evm;
  stack.drop();  // the gas operand: its gas function has put the callee's gas in callGasTemp
  uint64_t gas = evm.callGasTemp;
  const Word a = stack.pop(), v = stack.pop(), p = stack.pop(), n = stack.pop(), q = stack.pop(),
             r = stack.pop();
  const std::vector<uint8_t> input = Slice(memory, p, n);
  if (!v.IsZero()) gas += kCallStipend;
  CallResult res = (evm.*call)(contract, ToAddress(a), input, gas, v.ToBig(), mpz_class(0));
  Report(stack, memory, res, q, r);
  contract.Gas += res.leftOverGas;
  return {std::move(res.ret), {}};
}

ExecResult WithoutValue(PlainCall call, EVMInterpreter& interpreter, Contract& contract,
                        Memory& memory, Stack& stack) {
  EVM& evm = *interpreter.evm;
  stack.drop();
  const uint64_t gas = evm.callGasTemp;
  const Word a = stack.pop(), p = stack.pop(), n = stack.pop(), q = stack.pop(), r = stack.pop();
  const std::vector<uint8_t> input = Slice(memory, p, n);
  CallResult res = (evm.*call)(contract, ToAddress(a), input, gas);
  Report(stack, memory, res, q, r);
  contract.Gas += res.leftOverGas;
  return {std::move(res.ret), {}};
}

// Hands on all but one 64th of the frame's gas, at every height.
uint64_t TakeAllButOne64th(Contract& contract) {
  const uint64_t gas = contract.Gas - contract.Gas / 64;
  contract.UseGas(gas);
  return gas;
}

ExecResult Created(Contract& contract, Stack& stack, CreateResult res) {
  stack.push(res.err ? Word() : Word::FromBytes(res.address));
  contract.Gas += res.leftOverGas;
  if (res.err.Is(errExecutionReverted)) return {std::move(res.ret), {}};
  return {};
}

}  // namespace

ExecResult opCall(uint64_t&, EVMInterpreter& interpreter, Contract& contract, Memory& memory,
                  Stack& stack) {
  return WithValue(&EVM::Call, interpreter, contract, memory, stack);
}

ExecResult opCallCode(uint64_t&, EVMInterpreter& interpreter, Contract& contract, Memory& memory,
                      Stack& stack) {
  return WithValue(&EVM::CallCode, interpreter, contract, memory, stack);
}

ExecResult opDelegateCall(uint64_t&, EVMInterpreter& interpreter, Contract& contract,
                          Memory& memory, Stack& stack) {
  return WithoutValue(&EVM::DelegateCall, interpreter, contract, memory, stack);
}

ExecResult opStaticCall(uint64_t&, EVMInterpreter& interpreter, Contract& contract, Memory& memory,
                        Stack& stack) {
  return WithoutValue(&EVM::StaticCall, interpreter, contract, memory, stack);
}

ExecResult opCreate(uint64_t&, EVMInterpreter& interpreter, Contract& contract, Memory& memory,
                    Stack& stack) {
  const Word v = stack.pop(), p = stack.pop(), n = stack.pop();
  std::vector<uint8_t> code = Slice(memory, p, n);
  const uint64_t gas = TakeAllButOne64th(contract);
  return Created(contract, stack,
                 interpreter.evm->Create(contract, std::move(code), gas, v.ToBig(), 0));
}

ExecResult opCreate2(uint64_t&, EVMInterpreter& interpreter, Contract& contract, Memory& memory,
                     Stack& stack) {
  const Word v = stack.pop(), p = stack.pop(), n = stack.pop(), s = stack.pop();
  std::vector<uint8_t> code = Slice(memory, p, n);
  const uint64_t gas = TakeAllButOne64th(contract);
  return Created(contract, stack,
                 interpreter.evm->Create2(contract, std::move(code), gas, v.ToBig(), 0, s.ToBig()));
}

}  // namespace corvex::vm
