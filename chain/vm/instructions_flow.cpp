// Stack, memory and flow instructions: STOP, POP, the memory loads and stores, jumps, PC,
// MSIZE, GAS and the PUSH, DUP and SWAP families.

#include <fmt/format.h>

#include <array>
#include <utility>

#include "chain/vm/contract.h"
#include "chain/vm/instructions.h"
#include "chain/vm/memory.h"

namespace corvex::vm {

// Moves words between code, stack and memory and steers pc. The PUSH, DUP and SWAP families are
// templates instantiated once per size into constant tables, from which makePush, makeDup and
// makeSwap pick a handler. Handlers other than jumps leave the step over their own opcode to the
// interpreter, with PUSH adding just its data bytes, whereas JUMP and JUMPI set the final pc
// themselves.
#define EXEC(name)                                                                               \
  ExecResult name(uint64_t& pc, EVMInterpreter& interpreter, Contract& contract, Memory& memory, \
                  Stack& stack)

namespace {

// "invalid jump destination (<opcode at the low 64 bits of dest>) <dest>"
Error ErrInvalidJump(const Contract& contract, const Word& dest) {
  return Error(fmt::format("invalid jump destination ({}) {}",
                           String(contract.GetOp(dest.Uint64())), dest.Dec()));
}

template <int N>
EXEC(opPushN) {
  (void)interpreter;
  (void)memory;
  const uint64_t len = contract.Code.size();
  // Both ends are clamped to the code, so a PUSH cut short reads no byte beyond it. For code 61 ab
  // at pc 0, start is 1 and end is 2, and the missing second byte makes the value 0xab00.
  const uint64_t start = std::min(pc + 1, len);
  const uint64_t end = std::min(start + N, len);
  if constexpr (N <= 8) {
    // Fits one limb: gather the bytes directly; missing ones past the end read as zero.
    uint64_t v = 0;
    for (uint64_t i = start; i < start + N; ++i) v = v << 8 | (i < end ? contract.Code[i] : 0);
    stack.push(Word(v));
  } else {
    // The zeroed buffer supplies the missing low-order bytes, matching the shift loop above.
    uint8_t buf[N] = {};
    for (uint64_t i = start; i < end; ++i) buf[i - start] = contract.Code[i];
    stack.push(Word::FromBytes(std::span<const uint8_t>(buf, N)));
  }
  // Advances by the full N even when data is missing: a lone PUSH32 at pc 0 gets 32 here and ends
  // at 33 after the interpreter's step.
  pc += N;
  return {};
}

template <int N>
EXEC(opDupN) {
  (void)pc;
  (void)interpreter;
  (void)contract;
  (void)memory;
  stack.dup(N);
  return {};
}

template <int N>
EXEC(opSwapN) {
  (void)pc;
  (void)interpreter;
  (void)contract;
  (void)memory;
  // The position counts the top as 1, so SWAP1 exchanges the top with item 2.
  stack.swap(N + 1);
  return {};
}

template <int... I>
constexpr std::array<executionFunc, sizeof...(I)> PushTable(std::integer_sequence<int, I...>) {
  // The pack starts at 0, so the handler for size n sits at index n - 1.
  return {&opPushN<I + 1>...};
}
template <int... I>
constexpr std::array<executionFunc, sizeof...(I)> DupTable(std::integer_sequence<int, I...>) {
  return {&opDupN<I + 1>...};
}
template <int... I>
constexpr std::array<executionFunc, sizeof...(I)> SwapTable(std::integer_sequence<int, I...>) {
  return {&opSwapN<I + 1>...};
}

constexpr auto kPush = PushTable(std::make_integer_sequence<int, 32>());
constexpr auto kDup = DupTable(std::make_integer_sequence<int, 16>());
constexpr auto kSwap = SwapTable(std::make_integer_sequence<int, 16>());

}  // namespace

// Needs a size from 1 to 32; makeDup and makeSwap need 1 to 16.
executionFunc makePush(int size, int pushByteSize) {
  (void)pushByteSize;  // the instruction sets make PUSHn with both equal to n
  return kPush[size - 1];
}
executionFunc makeDup(int size) { return kDup[size - 1]; }
executionFunc makeSwap(int size) { return kSwap[size - 1]; }

EXEC(opStop) {
  (void)pc;
  (void)interpreter;
  (void)contract;
  (void)memory;
  (void)stack;
  return {};
}

EXEC(opPop) {
  (void)pc;
  (void)interpreter;
  (void)contract;
  (void)memory;
  stack.drop();
  return {};
}

EXEC(opMload) {
  (void)pc;
  (void)interpreter;
  (void)contract;
  Word& v = stack.peek();
  // Memory must already reach offset + 32, because subspan does not grow it.
  v = Word::FromBytes(memory.Data().subspan(v.Uint64(), 32));
  return {};
}

EXEC(opMstore) {
  (void)pc;
  (void)interpreter;
  (void)contract;
  const Word off = stack.pop();
  const Word val = stack.pop();
  memory.Set32(off.Uint64(), val);
  return {};
}

EXEC(opMstore8) {
  (void)pc;
  (void)interpreter;
  (void)contract;
  const Word off = stack.pop();
  const Word val = stack.pop();
  // Stores the low byte alone: 0x1234 writes 0x34.
  memory.Data()[off.Uint64()] = static_cast<uint8_t>(val.Uint64());
  return {};
}

EXEC(opJump) {
  (void)interpreter;
  (void)memory;
  const Word dest = stack.pop();
  // The whole word is validated before it is narrowed to 64 bits, and pc is unchanged on failure.
  if (!contract.validJumpdest(dest)) return {{}, ErrInvalidJump(contract, dest)};
  pc = dest.Uint64();
  return {};
}

EXEC(opJumpi) {
  (void)interpreter;
  (void)memory;
  const Word dest = stack.pop();
  const Word cond = stack.pop();
  if (!cond.IsZero()) {
    // The destination is checked only when the jump is taken; with a zero condition an invalid one
    // is ignored.
    if (!contract.validJumpdest(dest)) return {{}, ErrInvalidJump(contract, dest)};
    pc = dest.Uint64();
  } else {
    // The interpreter adds no step after a jump, so falling through has to move past the opcode
    // here.
    ++pc;
  }
  return {};
}

EXEC(opJumpdest) {
  (void)pc;
  (void)interpreter;
  (void)contract;
  (void)memory;
  (void)stack;
  return {};
}

EXEC(opPc) {
  (void)interpreter;
  (void)contract;
  (void)memory;
  stack.push(Word(pc));
  return {};
}

EXEC(opMsize) {
  (void)pc;
  (void)interpreter;
  (void)contract;
  stack.push(Word(memory.Len()));
  return {};
}

EXEC(opGas) {
  (void)pc;
  (void)interpreter;
  (void)memory;
  // This instruction's own cost is already deducted: a frame that starts with 1000 gas and runs
  // GAS first sees 998.
  stack.push(Word(contract.Gas));
  return {};
}

}  // namespace corvex::vm

#undef EXEC
