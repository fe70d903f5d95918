// The execution functions of the instructions. Each takes its operands from the top of
// the stack (the first operand named being the top item) and leaves its result on top;
// the interpreter has already checked the stack, charged the gas and grown the memory, so
// the functions test neither depth nor memory size. Results beyond 256 bits are reduced
// modulo 2^256, and the signed instructions read their operands as two's complement.
//
// Thread safety: the functions touch only the frame they are given.
#pragma once

#include "chain/vm/instruction_table.h"

namespace corvex::vm {

#define CORVEX_VM_EXECUTION_FUNC(name)                                                           \
  ExecResult name(uint64_t& pc, EVMInterpreter& interpreter, Contract& contract, Memory& memory, \
                  Stack& stack)

// Arithmetic.
CORVEX_VM_EXECUTION_FUNC(opAdd);
CORVEX_VM_EXECUTION_FUNC(opMul);
CORVEX_VM_EXECUTION_FUNC(opSub);
CORVEX_VM_EXECUTION_FUNC(opDiv);
CORVEX_VM_EXECUTION_FUNC(opSdiv);
CORVEX_VM_EXECUTION_FUNC(opMod);
CORVEX_VM_EXECUTION_FUNC(opSmod);
CORVEX_VM_EXECUTION_FUNC(opAddmod);
CORVEX_VM_EXECUTION_FUNC(opMulmod);
CORVEX_VM_EXECUTION_FUNC(opExp);
CORVEX_VM_EXECUTION_FUNC(opSignExtend);

// Comparison and bitwise logic.
CORVEX_VM_EXECUTION_FUNC(opLt);
CORVEX_VM_EXECUTION_FUNC(opGt);
CORVEX_VM_EXECUTION_FUNC(opSlt);
CORVEX_VM_EXECUTION_FUNC(opSgt);
CORVEX_VM_EXECUTION_FUNC(opEq);
CORVEX_VM_EXECUTION_FUNC(opIszero);
CORVEX_VM_EXECUTION_FUNC(opAnd);
CORVEX_VM_EXECUTION_FUNC(opOr);
CORVEX_VM_EXECUTION_FUNC(opXor);
CORVEX_VM_EXECUTION_FUNC(opNot);
CORVEX_VM_EXECUTION_FUNC(opByte);
CORVEX_VM_EXECUTION_FUNC(opSHL);
CORVEX_VM_EXECUTION_FUNC(opSHR);
CORVEX_VM_EXECUTION_FUNC(opSAR);

// Hashing.
CORVEX_VM_EXECUTION_FUNC(opSha3);

// Stack, memory and flow.
CORVEX_VM_EXECUTION_FUNC(opStop);
CORVEX_VM_EXECUTION_FUNC(opPop);
CORVEX_VM_EXECUTION_FUNC(opMload);
CORVEX_VM_EXECUTION_FUNC(opMstore);
CORVEX_VM_EXECUTION_FUNC(opMstore8);
CORVEX_VM_EXECUTION_FUNC(opJump);
CORVEX_VM_EXECUTION_FUNC(opJumpi);
CORVEX_VM_EXECUTION_FUNC(opJumpdest);
CORVEX_VM_EXECUTION_FUNC(opPc);
CORVEX_VM_EXECUTION_FUNC(opMsize);
CORVEX_VM_EXECUTION_FUNC(opGas);

// Environment.
CORVEX_VM_EXECUTION_FUNC(opAddress);
CORVEX_VM_EXECUTION_FUNC(opBalance);
CORVEX_VM_EXECUTION_FUNC(opOrigin);
CORVEX_VM_EXECUTION_FUNC(opCaller);
CORVEX_VM_EXECUTION_FUNC(opCallValue);
CORVEX_VM_EXECUTION_FUNC(opCallDataLoad);
CORVEX_VM_EXECUTION_FUNC(opCallDataSize);
CORVEX_VM_EXECUTION_FUNC(opCallDataCopy);
CORVEX_VM_EXECUTION_FUNC(opCodeSize);
CORVEX_VM_EXECUTION_FUNC(opCodeCopy);
CORVEX_VM_EXECUTION_FUNC(opGasprice);
CORVEX_VM_EXECUTION_FUNC(opExtCodeSize);
CORVEX_VM_EXECUTION_FUNC(opExtCodeCopy);
CORVEX_VM_EXECUTION_FUNC(opReturnDataSize);
CORVEX_VM_EXECUTION_FUNC(opReturnDataCopy);
CORVEX_VM_EXECUTION_FUNC(opExtCodeHash);

// Block information. BLOCKHASH, COINBASE and DIFFICULTY always fail.
CORVEX_VM_EXECUTION_FUNC(opBlockhash);
CORVEX_VM_EXECUTION_FUNC(opCoinbase);
CORVEX_VM_EXECUTION_FUNC(opTimestamp);
CORVEX_VM_EXECUTION_FUNC(opNumber);
CORVEX_VM_EXECUTION_FUNC(opDifficulty);
CORVEX_VM_EXECUTION_FUNC(opGasLimit);
CORVEX_VM_EXECUTION_FUNC(opChainID);
CORVEX_VM_EXECUTION_FUNC(opSelfBalance);

// Storage.
CORVEX_VM_EXECUTION_FUNC(opSload);
CORVEX_VM_EXECUTION_FUNC(opSstore);

// Calls and creations.
CORVEX_VM_EXECUTION_FUNC(opCall);
CORVEX_VM_EXECUTION_FUNC(opCallCode);
CORVEX_VM_EXECUTION_FUNC(opDelegateCall);
CORVEX_VM_EXECUTION_FUNC(opStaticCall);
CORVEX_VM_EXECUTION_FUNC(opCreate);
CORVEX_VM_EXECUTION_FUNC(opCreate2);

// Halting.
CORVEX_VM_EXECUTION_FUNC(opReturn);
CORVEX_VM_EXECUTION_FUNC(opRevert);
CORVEX_VM_EXECUTION_FUNC(opSuicide);

// PUSHn for n in 1..32: pushes the n code bytes after the opcode (zeros past the end)
// and moves pc over them. DUPn for n in 1..16 and SWAPn for n in 1..16.
executionFunc makePush(int size, int pushByteSize);
executionFunc makeDup(int size);
executionFunc makeSwap(int size);
// LOGn for n in 0..4: a log of the memory range and n topics through the state.
executionFunc makeLog(int size);

#undef CORVEX_VM_EXECUTION_FUNC

}  // namespace corvex::vm
