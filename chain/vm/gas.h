// The gas functions whose cost depends on the operands or the memory, and the memory
// fee they share. All arithmetic is unsigned 64-bit; a sum or product that would pass
// 2^64 - 1 fails with errGasUintOverflow, which the interpreter reports as out of gas.
//
// Thread safety: pure, except that memoryGasCost records the fee in the memory.
#pragma once

#include <cstdint>

#include "chain/vm/instruction_table.h"
#include "chain/vm/memory.h"
#include "chain/vm/word.h"

namespace corvex::vm {

// The largest memory size whose fee still fits in 64 bits: 0xffffffffe0 bytes.
inline constexpr uint64_t kMaxMemorySize = 0xffffffffe0;

// The fee for growing memory to newSize bytes, beyond what lastGasCost already holds; it
// records the new total there. 0 when newSize is 0 or within the memory.
Expected<uint64_t> memoryGasCost(Memory& mem, uint64_t newSize);

// Words of n bytes: (n + 31) / 32, and 2^59 when n exceeds 2^64 - 32.
constexpr uint64_t toWordSize(uint64_t n) {
  return n > UINT64_MAX - 31 ? (uint64_t{1} << 59) : (n + 31) / 32;
}

// The gas a call may hand to its callee: with the 63/64 rule (a non-zero CreateBySuicide)
// at most all but one 64th of what is left after the base cost.
Expected<uint64_t> callGas(const params::GasTable& table, uint64_t availableGas, uint64_t base,
                           const Word& callCost);

#define CORVEX_VM_GAS_FUNC(name)                                                       \
  Expected<uint64_t> name(const params::GasTable& table, EVM& evm, Contract& contract, \
                          Stack& stack, Memory& mem, uint64_t memorySize)
CORVEX_VM_GAS_FUNC(gasCallDataCopy);
CORVEX_VM_GAS_FUNC(gasCodeCopy);
CORVEX_VM_GAS_FUNC(gasReturnDataCopy);
CORVEX_VM_GAS_FUNC(gasExtCodeCopy);
CORVEX_VM_GAS_FUNC(gasReturn);
CORVEX_VM_GAS_FUNC(gasRevert);
CORVEX_VM_GAS_FUNC(gasBalance);
CORVEX_VM_GAS_FUNC(gasExtCodeSize);
CORVEX_VM_GAS_FUNC(gasExtCodeHash);
CORVEX_VM_GAS_FUNC(gasSLoad);
CORVEX_VM_GAS_FUNC(gasSStore);
CORVEX_VM_GAS_FUNC(gasCreate);
CORVEX_VM_GAS_FUNC(gasCreate2);
CORVEX_VM_GAS_FUNC(gasCall);
CORVEX_VM_GAS_FUNC(gasCallCode);
CORVEX_VM_GAS_FUNC(gasDelegateCall);
CORVEX_VM_GAS_FUNC(gasStaticCall);
CORVEX_VM_GAS_FUNC(gasSuicide);
#undef CORVEX_VM_GAS_FUNC

// The gas function of LOGn, n in 0..4.
gasFunc makeGasLog(int n);

Expected<uint64_t> gasExp(const params::GasTable& table, EVM& evm, Contract& contract, Stack& stack,
                          Memory& mem, uint64_t memorySize);
Expected<uint64_t> gasSha3(const params::GasTable& table, EVM& evm, Contract& contract,
                           Stack& stack, Memory& mem, uint64_t memorySize);
Expected<uint64_t> gasMLoad(const params::GasTable& table, EVM& evm, Contract& contract,
                            Stack& stack, Memory& mem, uint64_t memorySize);
Expected<uint64_t> gasMStore(const params::GasTable& table, EVM& evm, Contract& contract,
                             Stack& stack, Memory& mem, uint64_t memorySize);
Expected<uint64_t> gasMStore8(const params::GasTable& table, EVM& evm, Contract& contract,
                              Stack& stack, Memory& mem, uint64_t memorySize);

// The memory-size functions: the end of the range the instruction touches.
MemorySize memorySha3(const Stack& stack);
MemorySize memoryMLoad(const Stack& stack);
MemorySize memoryMStore(const Stack& stack);
MemorySize memoryMStore8(const Stack& stack);
MemorySize memoryCallDataCopy(const Stack& stack);
MemorySize memoryCodeCopy(const Stack& stack);
MemorySize memoryReturnDataCopy(const Stack& stack);
MemorySize memoryExtCodeCopy(const Stack& stack);
MemorySize memoryLog(const Stack& stack);
MemorySize memoryReturn(const Stack& stack);
MemorySize memoryRevert(const Stack& stack);
MemorySize memoryCreate(const Stack& stack);
MemorySize memoryCreate2(const Stack& stack);
MemorySize memoryCall(const Stack& stack);
MemorySize memoryDelegateCall(const Stack& stack);
MemorySize memoryStaticCall(const Stack& stack);

}  // namespace corvex::vm
