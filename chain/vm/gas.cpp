/*
 * Prices EVM instructions from their stack operands, the memory they touch and the account state.
 * The memory functions turn operands into the end of the touched range; that size reaches the gas
 * functions as memorySize, and memoryGasCost turns it into a growth fee to which the other charges
 * are added. Operands are read in place with Back, so pricing has to run before they are popped,
 * and before memory is resized, since growth is judged against the current length. Pricing leaves
 * traces: lastGasCost in the memory, callGasTemp in the EVM and the refund counter in the state
 * database. A repeated call can therefore give a different answer.
 */
#include "chain/vm/gas.h"

#include "chain/vm/contract.h"
#include "chain/vm/errors.h"
#include "chain/vm/evm.h"
#include "chain/vm/stack.h"
#include "chain/vm/state_db.h"

namespace corvex::vm {
namespace {

// Returns true on overflow, and *out then holds the wrapped value, so callers must fail without
// using it. The output may alias an input, which lets callers accumulate into one variable.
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
  // The operand is 256 bits wide, so it must be shown to fit before Uint64() narrows it; otherwise
  // a huge size could be priced as a small one.
  if (!size.IsUint64()) return Fail(errGasUintOverflow);
  uint64_t words;
  // Partial words count in full: 33 bytes make 2 words, so a perWord of 3 adds 6.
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

// Overflow travels in the result beside the size, so a caller has to check the flag before relying
// on the size.
MemorySize Range(const Word& offset, const Word& length) {
  MemorySize m;
  m.size = calcMemSize(offset, length, &m.overflow);
  return m;
}

// The larger of two ranges' ends; an overflowing one wins.
MemorySize Larger(const MemorySize& a, const MemorySize& b) {
  if (a.overflow) return a;
  if (b.overflow) return b;
  return a.size >= b.size ? a : b;
}

// The call family's tail: the callee's gas into callGasTemp, then the guarded sum.
Expected<uint64_t> WithCalleeGas(const params::GasTable& table, EVM& evm, Contract& contract,
                                 uint64_t gas, const Word& requested) {
  // contract.Gas must still be the balance before this step is charged, because callGas subtracts
  // the base cost itself.
  auto callee = callGas(table, contract.Gas, gas, requested);
  if (!callee) return callee;
  // Keeps the callee's share apart from the returned total, which mixes it with the base cost.
  // With a base of 703 and 1000 granted, the step costs 1703 while callGasTemp holds 1000.
  evm.callGasTemp = *callee;
  uint64_t total;
  if (AddOverflows(gas, *callee, &total)) return Fail(errGasUintOverflow);
  return total;
}

// N is the topic count, fixed at compile time so that each LOG variant matches the plain gasFunc
// signature. The price is 375, plus 375 per topic, plus 8 per data byte: LOG2 with 10 bytes costs
// 375 + 750 + 80 = 1205 before memory growth.
template <int N>
Expected<uint64_t> GasLogN(const params::GasTable&, EVM&, Contract&, Stack& stack, Memory& mem,
                           uint64_t memorySize) {
  const Word& size = stack.Back(1);
  // Tested before memoryGasCost, so an oversized operand fails without changing lastGasCost.
  if (!size.IsUint64()) return Fail(errGasUintOverflow);
  auto gas = memoryGasCost(mem, memorySize);
  if (!gas) return gas;
  uint64_t total;
  if (AddOverflows(*gas, 375, &total)) return Fail(errGasUintOverflow);
  if (AddOverflows(total, 375 * N, &total)) return Fail(errGasUintOverflow);
  uint64_t data;
  if (MulOverflows(size.Uint64(), 8, &data)) return Fail(errGasUintOverflow);
  if (AddOverflows(total, data, &total)) return Fail(errGasUintOverflow);
  return total;
}

}  // namespace

Expected<uint64_t> callGas(const params::GasTable& table, uint64_t availableGas, uint64_t base,
                           const Word& callCost) {
  if (table.CreateBySuicide > 0) {
    // A base above what is left wraps; the sum then exceeds the gas held, so the step
    // ends out of gas either way.
    const uint64_t rest = availableGas - base;
    // The division rounds down, so the part held back does too: 100 left gives a cap of 99, and
    // below 64 nothing is held back. A request above the cap is reduced to it, not rejected.
    const uint64_t cap = rest - rest / 64;
    if (!callCost.IsUint64() || callCost.Uint64() > cap) return cap;
  }
  // Without the cap the request is returned as it stands, even when it exceeds availableGas; only
  // one that does not fit in 64 bits fails here.
  if (!callCost.IsUint64()) return Fail(errGasUintOverflow);
  return callCost.Uint64();
}

// n indexes the table directly, so it must lie in 0 to 4.
gasFunc makeGasLog(int n) {
  static constexpr gasFunc kLog[] = {GasLogN<0>, GasLogN<1>, GasLogN<2>, GasLogN<3>, GasLogN<4>};
  return kLog[n];
}

Expected<uint64_t> gasCallDataCopy(const params::GasTable&, EVM&, Contract&, Stack& stack,
                                   Memory& mem, uint64_t memorySize) {
  return MemoryPlusWords(mem, memorySize, 3, 3, stack.Back(2));
}
Expected<uint64_t> gasCodeCopy(const params::GasTable&, EVM&, Contract&, Stack& stack, Memory& mem,
                               uint64_t memorySize) {
  return MemoryPlusWords(mem, memorySize, 3, 3, stack.Back(2));
}
Expected<uint64_t> gasReturnDataCopy(const params::GasTable&, EVM&, Contract&, Stack& stack,
                                     Memory& mem, uint64_t memorySize) {
  return MemoryPlusWords(mem, memorySize, 3, 3, stack.Back(2));
}
// The account address sits on top of the stack, which moves the size to Back(3), one deeper than
// in the other copies. The fixed part comes from the gas table instead of being 3.
Expected<uint64_t> gasExtCodeCopy(const params::GasTable& table, EVM&, Contract&, Stack& stack,
                                  Memory& mem, uint64_t memorySize) {
  return MemoryPlusWords(mem, memorySize, table.ExtcodeCopy, 3, stack.Back(3));
}
Expected<uint64_t> gasReturn(const params::GasTable&, EVM&, Contract&, Stack&, Memory& mem,
                             uint64_t memorySize) {
  return memoryGasCost(mem, memorySize);
}
Expected<uint64_t> gasRevert(const params::GasTable&, EVM&, Contract&, Stack&, Memory& mem,
                             uint64_t memorySize) {
  return memoryGasCost(mem, memorySize);
}
Expected<uint64_t> gasBalance(const params::GasTable& table, EVM&, Contract&, Stack&, Memory&,
                              uint64_t) {
  return table.Balance;
}
Expected<uint64_t> gasExtCodeSize(const params::GasTable& table, EVM&, Contract&, Stack&, Memory&,
                                  uint64_t) {
  return table.ExtcodeSize;
}
Expected<uint64_t> gasExtCodeHash(const params::GasTable& table, EVM&, Contract&, Stack&, Memory&,
                                  uint64_t) {
  return table.ExtcodeHash;
}
Expected<uint64_t> gasSLoad(const params::GasTable& table, EVM&, Contract&, Stack&, Memory&,
                            uint64_t) {
  return table.SLoad;
}

// Prices a store from three values of the slot: committed, current and new. It also adjusts the
// refund counter, so it must run once per executed store.
Expected<uint64_t> gasSStore(const params::GasTable&, EVM& evm, Contract& contract, Stack& stack,
                             Memory&, uint64_t) {
  StateDB& db = *evm.StateDB;
  const common::Address self = contract.Address();
  const common::Hash key = ToHash(stack.Back(0)), value = ToHash(stack.Back(1));
  const common::Hash current = db.GetState(self, key);
  if (current == value) return uint64_t{200};
  const common::Hash original = db.GetCommittedState(self, key);
  // The slot still holds its committed value, so this write pays the full price: 20000 to fill an
  // empty slot, 5000 to change a filled one. Later writes to a changed slot cost 200.
  if (original == current) {
    if (original.IsEmpty()) return uint64_t{20000};
    if (value.IsEmpty()) db.AddRefund(15000);
    return uint64_t{5000};
  }
  if (!original.IsEmpty()) {
    if (current.IsEmpty()) {
      // Takes back the refund granted when the slot was cleared, as it is being filled again.
      // Since current and value differ here, value cannot be empty in this branch.
      db.SubRefund(15000);
    } else if (value.IsEmpty()) {
      db.AddRefund(15000);
    }
  }
  // Restoring the committed value refunds the first write's price less 200: 20000 - 200 or 5000 -
  // 200. This can follow the subtraction above: for 1, 0, 1 the refund goes +15000, -15000, +4800.
  if (original == value) db.AddRefund(original.IsEmpty() ? 19800 : 4800);
  return uint64_t{200};
}

Expected<uint64_t> gasCreate(const params::GasTable&, EVM&, Contract&, Stack&, Memory& mem,
                             uint64_t memorySize) {
  return MemoryPlus(mem, memorySize, 32000);
}

// Beyond gasCreate's charges, this adds 6 per word of init code, because CREATE2 hashes that code
// to derive the new address.
Expected<uint64_t> gasCreate2(const params::GasTable&, EVM&, Contract&, Stack& stack, Memory& mem,
                              uint64_t memorySize) {
  return MemoryPlusWords(mem, memorySize, 32000, 6, stack.Back(2));
}

Expected<uint64_t> gasCall(const params::GasTable& table, EVM& evm, Contract& contract,
                           Stack& stack, Memory& mem, uint64_t memorySize) {
  uint64_t gas = table.Calls;
  const bool transfers = !stack.Back(2).IsZero();
  // The new-account charge needs both a non-zero value and an empty target; a call without value
  // skips the state lookup.
  if (transfers && evm.StateDB->Empty(ToAddress(stack.Back(1)))) gas += 25000;
  auto memoryGas = memoryGasCost(mem, memorySize);
  if (!memoryGas) return memoryGas;
  if (AddOverflows(gas, *memoryGas, &gas)) return Fail(errGasUintOverflow);
  // The short circuit matters: the 9000 is added inside AddOverflows, so it is charged only when
  // value moves.
  if (transfers && AddOverflows(gas, 9000, &gas)) return Fail(errGasUintOverflow);
  return WithCalleeGas(table, evm, contract, gas, stack.Back(0));
}

// The borrowed code runs in the caller's own account, so a non-zero value adds 9000 but no
// account-creation charge.
Expected<uint64_t> gasCallCode(const params::GasTable& table, EVM& evm, Contract& contract,
                               Stack& stack, Memory& mem, uint64_t memorySize) {
  uint64_t gas = table.Calls;
  if (!stack.Back(2).IsZero()) gas += 9000;
  auto memoryGas = memoryGasCost(mem, memorySize);
  if (!memoryGas) return memoryGas;
  if (AddOverflows(gas, *memoryGas, &gas)) return Fail(errGasUintOverflow);
  return WithCalleeGas(table, evm, contract, gas, stack.Back(0));
}

Expected<uint64_t> gasDelegateCall(const params::GasTable& table, EVM& evm, Contract& contract,
                                   Stack& stack, Memory& mem, uint64_t memorySize) {
  auto gas = MemoryPlus(mem, memorySize, table.Calls);
  if (!gas) return gas;
  return WithCalleeGas(table, evm, contract, *gas, stack.Back(0));
}

Expected<uint64_t> gasStaticCall(const params::GasTable& table, EVM& evm, Contract& contract,
                                 Stack& stack, Memory& mem, uint64_t memorySize) {
  auto gas = MemoryPlus(mem, memorySize, table.Calls);
  if (!gas) return gas;
  return WithCalleeGas(table, evm, contract, *gas, stack.Back(0));
}

Expected<uint64_t> gasSuicide(const params::GasTable& table, EVM& evm, Contract& contract,
                              Stack& stack, Memory&, uint64_t) {
  StateDB& db = *evm.StateDB;
  const common::Address self = contract.Address();
  uint64_t gas = table.Suicide;
  // The surcharge applies only when a balance would move to an empty beneficiary.
  if (db.Empty(ToAddress(stack.Back(0))) && db.GetBalance(self) != 0) {
    gas += table.CreateBySuicide;
  }
  // Checking the mark keeps a contract that destructs again from earning a second refund.
  if (!db.HasSuicided(self)) db.AddRefund(24000);
  return gas;
}

Expected<uint64_t> memoryGasCost(Memory& mem, uint64_t newSize) {
  if (newSize == 0) return uint64_t{0};
  if (newSize > kMaxMemorySize) return Fail(errGasUintOverflow);
  const uint64_t words = toWordSize(newSize);
  // Compares whole words, so 33 bytes cost nothing once memory is 64 bytes long. The limit above
  // keeps this product from overflowing.
  if (words * 32 <= mem.Len()) return uint64_t{0};
  // The square can need 70 bits; the total always fits in 64.
  const unsigned __int128 square = static_cast<unsigned __int128>(words) * words;
  const uint64_t total = words * 3 + static_cast<uint64_t>(square / 512);
  // Charges only the difference from the total already recorded: growing from 32 words (98) to 100
  // words (300 + 19 = 319) costs 221.
  const uint64_t fee = total - mem.lastGasCost;
  mem.lastGasCost = total;
  return fee;
}

Expected<uint64_t> gasExp(const params::GasTable& table, EVM&, Contract&, Stack& stack, Memory&,
                          uint64_t) {
  // Prices the exponent by its significant bytes, not its value: 256 takes 2 bytes, so the cost is
  // 2 * ExpByte + 10.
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
MemorySize memoryCallDataCopy(const Stack& stack) { return Range(stack.Back(0), stack.Back(2)); }
MemorySize memoryCodeCopy(const Stack& stack) { return Range(stack.Back(0), stack.Back(2)); }
MemorySize memoryReturnDataCopy(const Stack& stack) { return Range(stack.Back(0), stack.Back(2)); }
// The memory offset is at Back(1), below the account address.
MemorySize memoryExtCodeCopy(const Stack& stack) { return Range(stack.Back(1), stack.Back(3)); }
MemorySize memoryLog(const Stack& stack) { return Range(stack.Back(0), stack.Back(1)); }
MemorySize memoryReturn(const Stack& stack) { return Range(stack.Back(0), stack.Back(1)); }
MemorySize memoryRevert(const Stack& stack) { return Range(stack.Back(0), stack.Back(1)); }
MemorySize memoryCreate(const Stack& stack) { return Range(stack.Back(1), stack.Back(2)); }
MemorySize memoryCreate2(const Stack& stack) { return Range(stack.Back(1), stack.Back(2)); }
MemorySize memoryCall(const Stack& stack) {
  // The output range is at 5 and 6, the input at 3 and 4. One growth to the further end covers
  // both: input ending at 4 and output ending at 96 give 96, not 100.
  return Larger(Range(stack.Back(5), stack.Back(6)), Range(stack.Back(3), stack.Back(4)));
}
MemorySize memoryDelegateCall(const Stack& stack) {
  // There is no value operand, so both ranges sit one slot nearer the top than in memoryCall.
  return Larger(Range(stack.Back(4), stack.Back(5)), Range(stack.Back(2), stack.Back(3)));
}
MemorySize memoryStaticCall(const Stack& stack) {
  return Larger(Range(stack.Back(4), stack.Back(5)), Range(stack.Back(2), stack.Back(3)));
}

}  // namespace corvex::vm
