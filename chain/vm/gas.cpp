#include "chain/vm/gas.h"

#include "chain/vm/contract.h"
#include "chain/vm/errors.h"
#include "chain/vm/stack.h"

namespace corvex::vm {
namespace {

bool AddOverflows(uint64_t a, uint64_t b, uint64_t* out) {
  return __builtin_add_overflow(a, b, out);
}
bool MulOverflows(uint64_t a, uint64_t b, uint64_t* out) {
  return __builtin_mul_overflow(a, b, out);
}

// memory fee + constant + perWord * words of the size operand, each step guarded.
Expected<uint64_t> MemoryPlusWords(Memory& mem, uint64_t memorySize, uint64_t constant,
                                   uint64_t perWord, const Word& size) {
  auto gas = memoryGasCost(mem, memorySize);
  if (!gas) return gas;
  uint64_t total;
  if (AddOverflows(*gas, constant, &total)) return Fail(errGasUintOverflow);
  if (!size.IsUint64()) return Fail(errGasUintOverflow);
  uint64_t words;
  if (MulOverflows(toWordSize(size.Uint64()), perWord, &words)) return Fail(errGasUintOverflow);
  if (AddOverflows(total, words, &total)) return Fail(errGasUintOverflow);
  return total;
}

Expected<uint64_t> MemoryPlus(Memory& mem, uint64_t memorySize, uint64_t constant) {
  auto gas = memoryGasCost(mem, memorySize);
  if (!gas) return gas;
  uint64_t total;
  if (AddOverflows(*gas, constant, &total)) return Fail(errGasUintOverflow);
  return total;
}

MemorySize Range(const Word& offset, const Word& length) {
  MemorySize m;
  m.size = calcMemSize(offset, length, &m.overflow);
  return m;
}

}  // namespace

Expected<uint64_t> memoryGasCost(Memory& mem, uint64_t newSize) {
  if (newSize == 0) return uint64_t{0};
  if (newSize > kMaxMemorySize) return Fail(errGasUintOverflow);
  const uint64_t words = toWordSize(newSize);
  if (words * 32 <= mem.Len()) return uint64_t{0};
  // The square can need 70 bits; the total always fits in 64.
  const unsigned __int128 square = static_cast<unsigned __int128>(words) * words;
  const uint64_t total = words * 3 + static_cast<uint64_t>(square / 512);
  const uint64_t fee = total - mem.lastGasCost;
  mem.lastGasCost = total;
  return fee;
}

Expected<uint64_t> gasExp(const params::GasTable& table, EVM&, Contract&, Stack& stack, Memory&,
                          uint64_t) {
  const uint64_t bytes = static_cast<uint64_t>(stack.Back(1).ByteLen());
  uint64_t gas;
  if (MulOverflows(bytes, table.ExpByte, &gas)) return Fail(errGasUintOverflow);
  if (AddOverflows(gas, 10, &gas)) return Fail(errGasUintOverflow);
  return gas;
}

Expected<uint64_t> gasSha3(const params::GasTable&, EVM&, Contract&, Stack& stack, Memory& mem,
                           uint64_t memorySize) {
  return MemoryPlusWords(mem, memorySize, 30, 6, stack.Back(1));
}

Expected<uint64_t> gasMLoad(const params::GasTable&, EVM&, Contract&, Stack&, Memory& mem,
                            uint64_t memorySize) {
  return MemoryPlus(mem, memorySize, 3);
}

Expected<uint64_t> gasMStore(const params::GasTable&, EVM&, Contract&, Stack&, Memory& mem,
                             uint64_t memorySize) {
  return MemoryPlus(mem, memorySize, 3);
}

Expected<uint64_t> gasMStore8(const params::GasTable&, EVM&, Contract&, Stack&, Memory& mem,
                              uint64_t memorySize) {
  return MemoryPlus(mem, memorySize, 3);
}

MemorySize memorySha3(const Stack& stack) { return Range(stack.Back(0), stack.Back(1)); }
MemorySize memoryMLoad(const Stack& stack) { return Range(stack.Back(0), Word(32)); }
MemorySize memoryMStore(const Stack& stack) { return Range(stack.Back(0), Word(32)); }
MemorySize memoryMStore8(const Stack& stack) { return Range(stack.Back(0), Word(1)); }

}  // namespace corvex::vm
