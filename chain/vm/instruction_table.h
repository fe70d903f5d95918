// The instruction tables: for each of the 256 opcode values, what the interpreter loop
// needs before and after it executes the instruction (the stack depth it requires and
// leaves, its gas, the memory it touches, how it ends the step), and the opcode names.
//
// Every instruction is declared once, as a row of the instruction list in
// instruction_table.cpp: opcode, name, the fork that adds it, its execution, gas, stack
// and memory functions and its flags. The four fork tables (Frontier, Homestead, Byzantium,
// Constantinople) and the name map are built from that list; a later fork's table is the
// earlier one with the rows of its own fork added.
//
// Thread safety: the tables are built on first use (thread-safe) and only read afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "chain/vm/errors.h"
#include "chain/vm/opcodes.h"
#include "chain/vm/params/gas_table.h"
#include "chain/vm/stack.h"
#include "platform/error/error.h"

namespace corvex::vm {

class EVM;
class EVMInterpreter;
class Contract;
class Memory;

// The output and error of one executed instruction.
struct ExecResult {
  std::vector<uint8_t> data;
  Error err;
};

// pc may be changed by jumps and pushes; after every instruction that is not a jump the
// interpreter adds one to it.
using executionFunc = ExecResult (*)(uint64_t& pc, EVMInterpreter& interpreter, Contract& contract,
                                     Memory& memory, Stack& stack);
// memorySize is the size the interpreter has sized the memory to (a multiple of 32).
using gasFunc = Expected<uint64_t> (*)(const params::GasTable& table, EVM& evm, Contract& contract,
                                       Stack& stack, Memory& memory, uint64_t memorySize);

// The end of the byte range an instruction touches; overflow is set when it does not fit
// in 64 bits.
struct MemorySize {
  uint64_t size = 0;
  bool overflow = false;
};
using memorySizeFunc = MemorySize (*)(const Stack& stack);

// The stack check of one opcode: at least pop items, and room for push - pop more.
struct stackFunc {
  int pop = 0;
  int push = 0;
  Error operator()(const Stack& stack) const {
    const int len = stack.len();
    if (len < pop) return ErrStackUnderflow(len, pop);
    if (len + push - pop > kStackLimit) return ErrStackLimitReached(len, kStackLimit);
    return {};
  }
};
stackFunc makeStackFunc(int pop, int push);

struct operation {
  executionFunc execute = nullptr;
  // Null for a constant cost, which constantGas then holds.
  gasFunc gasCost = nullptr;
  uint64_t constantGas = 0;
  stackFunc validateStack;
  memorySizeFunc memorySize = nullptr;  // null for instructions that touch no memory

  bool halts = false;    // the frame ends with the result after this instruction
  bool jumps = false;    // the instruction sets pc itself
  bool writes = false;   // changes state; refused in a read-only frame
  bool valid = false;    // the opcode is defined
  bool reverts = false;  // the frame ends with the result and the revert error
  bool returns = false;  // the result becomes the interpreter's return data
};

using JumpTable = std::array<operation, 256>;

enum class Fork { Frontier, Homestead, Byzantium, Constantinople };

JumpTable newFrontierInstructionSet();
JumpTable newHomesteadInstructionSet();
JumpTable newByzantiumInstructionSet();
JumpTable newConstantinopleInstructionSet();

// The tables, built once.
const JumpTable& frontierInstructionSet();
const JumpTable& homesteadInstructionSet();
const JumpTable& byzantiumInstructionSet();
const JumpTable& constantinopleInstructionSet();

// The name of an opcode that has one (every listed instruction, and PUSH, DUP, SWAP).
const std::string_view* OpCodeName(OpCode op);

// Every listed instruction by name (PUSH, DUP and SWAP, which name no instruction, are
// not in it).
const std::map<std::string_view, OpCode>& stringToOp();

}  // namespace corvex::vm
