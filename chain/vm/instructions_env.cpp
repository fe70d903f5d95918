// Environment, block, storage and log instructions: what a frame reads of its contract,
// its call context, the chain configuration and the state, and what it writes there.

#include "chain/vm/contract.h"
#include "chain/vm/errors.h"
#include "chain/vm/evm.h"
#include "chain/vm/instructions.h"
#include "chain/vm/interpreter.h"
#include "chain/vm/memory.h"
#include "chain/vm/state_db.h"

namespace corvex::vm {

// Answers each instruction from the frame's Contract, the EVM's Context, the chain configuration
// or the StateDB, through handlers sharing the signature this macro spells out. A handler either
// overwrites its operand in place through peek or pops its operands and pushes what it has to
// report. Copies into memory go through CopyToMemory, except RETURNDATACOPY, which has stricter
// bounds. No body here charges gas or tests for a read-only frame, so both have to be settled
// before a handler runs.
#define EXEC(name)                                                                               \
  ExecResult name(uint64_t& pc, EVMInterpreter& interpreter, Contract& contract, Memory& memory, \
                  Stack& stack)
#define UNUSED_ARGS(...) (void)pc, (void)interpreter, (void)contract, (void)memory, (void)stack

namespace {

Word FromAddress(const common::Address& a) { return Word::FromBytes(a); }
Word FromHash(const common::Hash& h) { return Word::FromBytes(h); }

// x reduced modulo 2^256, a negative x becoming its two's complement.
Word FromBigMod(const mpz_class& x) {
  // The sign is applied separately: for x = -1 the word is 1 and Neg turns it into 2^256 - 1.
  const Word w = Word::FromBig(x);
  return x < 0 ? uint256::Neg(w) : w;
}

// Copies n bytes of src from i (zeros past its end) to memory at m.
void CopyToMemory(Memory& memory, std::span<const uint8_t> src, const Word& m, const Word& i,
                  const Word& n) {
  // With n = 0 the offset m may be arbitrarily large, so it must not reach memory.Set; memory
  // stays as it was.
  if (n.IsZero()) return;
  // The source offset goes in as a full word, since cutting it to 64 bits could turn a far offset
  // into a valid one. With source 01 02 03 04 05, i = 3 and n = 4, memory receives 04 05 00 00.
  memory.Set(m.Uint64(), n.Uint64(), getDataBig(src, i, n));
}

template <int N>
EXEC(opLogN) {
  UNUSED_ARGS();
  const Word m = stack.pop();
  const Word s = stack.pop();
  ledger::types::Log log;
  log.Address = contract.Address();
  log.Topics.reserve(N);
  // Pops run from the top down, so the topic lying directly under the size becomes Topics[0].
  for (int i = 0; i < N; ++i) log.Topics.push_back(ToHash(stack.pop()));
  log.Data =
      common::Bytes(memory.Get(static_cast<int64_t>(m.Uint64()), static_cast<int64_t>(s.Uint64())));
  interpreter.evm->StateDB->AddLog(log);
  return {};
}

// The index is the number of topics, so makeLog needs a size from 0 to 4.
constexpr executionFunc kLog[] = {opLogN<0>, opLogN<1>, opLogN<2>, opLogN<3>, opLogN<4>};

}  // namespace

executionFunc makeLog(int size) { return kLog[size]; }

EXEC(opAddress) {
  UNUSED_ARGS();
  stack.push(FromAddress(contract.Address()));
  return {};
}

EXEC(opBalance) {
  UNUSED_ARGS();
  // The reference points at the top slot: the address is read from it before the balance
  // overwrites it, and the stack depth stays the same.
  Word& a = stack.peek();
  a = FromBigMod(interpreter.evm->StateDB->GetBalance(ToAddress(a)));
  return {};
}

EXEC(opOrigin) {
  UNUSED_ARGS();
  stack.push(FromAddress(interpreter.evm->Context.Origin));
  return {};
}

EXEC(opCaller) {
  UNUSED_ARGS();
  stack.push(FromAddress(contract.CallerAddress));
  return {};
}

EXEC(opCallValue) {
  UNUSED_ARGS();
  stack.push(contract.Value());
  return {};
}

EXEC(opCallDataLoad) {
  UNUSED_ARGS();
  Word& i = stack.peek();
  // Bytes past the end of the input read as zero: offset 4 in a five-byte input ending in 05 gives
  // 05 followed by 31 zero bytes.
  i = Word::FromBytes(getDataBig(contract.Input, i, Word(32)));
  return {};
}

EXEC(opCallDataSize) {
  UNUSED_ARGS();
  stack.push(Word(contract.Input.size()));
  return {};
}

EXEC(opCallDataCopy) {
  UNUSED_ARGS();
  // Declarators are evaluated left to right, so their order is the stack order: memory offset on
  // top, then source offset, then length. Reordering them would swap the operands.
  const Word m = stack.pop(), i = stack.pop(), n = stack.pop();
  CopyToMemory(memory, contract.Input, m, i, n);
  return {};
}

EXEC(opCodeSize) {
  UNUSED_ARGS();
  stack.push(Word(contract.Code.size()));
  return {};
}

EXEC(opCodeCopy) {
  UNUSED_ARGS();
  const Word m = stack.pop(), i = stack.pop(), n = stack.pop();
  CopyToMemory(memory, contract.Code, m, i, n);
  return {};
}

EXEC(opGasprice) {
  UNUSED_ARGS();
  stack.push(FromBigMod(interpreter.evm->Context.GasPrice));
  return {};
}

EXEC(opExtCodeSize) {
  UNUSED_ARGS();
  Word& a = stack.peek();
  a = Word(static_cast<uint64_t>(interpreter.evm->StateDB->GetCodeSize(ToAddress(a))));
  return {};
}

EXEC(opExtCodeCopy) {
  UNUSED_ARGS();
  // The account address lies above the three operands the other copies take.
  const Word a = stack.pop(), m = stack.pop(), i = stack.pop(), n = stack.pop();
  const auto code = interpreter.evm->StateDB->GetCode(ToAddress(a));
  CopyToMemory(memory, code, m, i, n);
  return {};
}

EXEC(opReturnDataSize) {
  UNUSED_ARGS();
  stack.push(Word(interpreter.returnData.size()));
  return {};
}

EXEC(opReturnDataCopy) {
  UNUSED_ARGS();
  const Word m = stack.pop(), i = stack.pop(), n = stack.pop();
  bool carry;
  // The sum is taken on full words and the carry kept, so an i + n that wraps past 2^256 cannot
  // pass for a small end.
  const Word end = uint256::AddCarry(i, n, &carry);
  // Nothing is zero-filled here, and the check applies even to an empty copy: with four bytes of
  // return data, i = 4 and n = 0 succeeds, while i = 5 and n = 0 fails.
  if (carry || !end.IsUint64() || end.Uint64() > interpreter.returnData.size()) {
    return {{}, errReturnDataOutOfBounds};
  }
  if (!n.IsZero()) {
    memory.Set(m.Uint64(), n.Uint64(),
               std::span<const uint8_t>(interpreter.returnData).subspan(i.Uint64(), n.Uint64()));
  }
  return {};
}

EXEC(opExtCodeHash) {
  UNUSED_ARGS();
  Word& a = stack.peek();
  a = FromHash(interpreter.evm->StateDB->GetCodeHash(ToAddress(a)));
  return {};
}

EXEC(opBlockhash) {
  UNUSED_ARGS();
  // Fails the instruction with an error instead of pushing a placeholder, as COINBASE and
  // DIFFICULTY do.
  return {{}, Error("opBlockhash not supported")};
}

EXEC(opCoinbase) {
  UNUSED_ARGS();
  return {{}, Error("opCoinbase not supported")};
}

EXEC(opTimestamp) {
  UNUSED_ARGS();
  stack.push(FromBigMod(interpreter.evm->Context.Time));
  return {};
}

EXEC(opNumber) {
  UNUSED_ARGS();
  stack.push(FromBigMod(interpreter.evm->Context.BlockNumber));
  return {};
}

EXEC(opDifficulty) {
  UNUSED_ARGS();
  return {{}, Error("opDifficulty not supported")};
}

EXEC(opGasLimit) {
  UNUSED_ARGS();
  stack.push(Word(interpreter.evm->Context.GasLimit));
  return {};
}

EXEC(opChainID) {
  UNUSED_ARGS();
  const auto& id = interpreter.evm->chainConfig->ChainID;
  // A configuration without a chain ID yields 0 rather than an error.
  stack.push(id ? FromBigMod(*id) : Word());
  return {};
}

EXEC(opSelfBalance) {
  UNUSED_ARGS();
  stack.push(FromBigMod(interpreter.evm->StateDB->GetBalance(contract.Address())));
  return {};
}

EXEC(opSload) {
  UNUSED_ARGS();
  Word& k = stack.peek();
  k = FromHash(interpreter.evm->StateDB->GetState(contract.Address(), ToHash(k)));
  return {};
}

EXEC(opSstore) {
  UNUSED_ARGS();
  // The key is on top and the value beneath it.
  const Word k = stack.pop(), v = stack.pop();
  interpreter.evm->StateDB->SetState(contract.Address(), ToHash(k), ToHash(v));
  return {};
}

}  // namespace corvex::vm

#undef EXEC
#undef UNUSED_ARGS
