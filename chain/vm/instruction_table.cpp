/*
 * Turns one list of instruction rows into the per-fork jump tables and the lookups between opcodes
 * and names. Small builder functions make each table entry, and the flag helpers wrap an entry to
 * mark how it ends a step or what it may change. Build copies the rows a fork includes into an
 * empty 256-entry table; the accessors keep one such table per fork, while the new... functions
 * build a fresh one per call. Both name maps read the same rows, so an added row reaches the
 * tables and the names together.
 */
#include "chain/vm/instruction_table.h"

#include <fmt/format.h>

#include <map>
#include <string>

#include "chain/vm/gas.h"
#include "chain/vm/instructions.h"

namespace corvex::vm {
namespace {

// One instruction: its opcode, its name, the fork that adds it and its table entry.
struct Row {
  OpCode op;
  // The view points at a string literal, which lives as long as the program, so the name maps can
  // keep it without copying the text.
  std::string_view name;
  // Build compares this with <=, so the row is also part of each later fork's table.
  Fork fork;
  operation entry;
};

// An entry with a fixed price: gasCost stays null, which marks constantGas as the cost, and
// memorySize stays null. This is the one place that sets valid, so a table slot that no row fills
// remains undefined.
operation Op(executionFunc execute, uint64_t gas, int pop, int push) {
  operation o;
  o.execute = execute;
  o.constantGas = gas;
  o.validateStack = makeStackFunc(pop, push);
  o.valid = true;
  return o;
}

// An entry priced by a gas function. It starts from Op to get the stack check and the valid flag,
// then sets gasCost. An instruction may have a gas function and still touch no memory, as BALANCE
// does, hence the null default.
operation Dyn(executionFunc execute, gasFunc gas, int pop, int push,
              memorySizeFunc memory = nullptr) {
  operation o = Op(execute, uint64_t{0}, pop, push);
  o.gasCost = gas;
  o.memorySize = memory;
  return o;
}

// The flag helpers take the entry by value and return the changed copy, so they nest in any order:
// Writes(Halts(Dyn(...))) carries both flags.
operation Halts(operation o) {
  o.halts = true;
  return o;
}
// Sets returns as well, because the data of a revert also becomes the interpreter's return data.
// halts stays false: the frame ends through the revert flag, with an error.
operation Reverts(operation o) {
  o.reverts = true;
  o.returns = true;
  return o;
}
operation Returns(operation o) {
  o.returns = true;
  return o;
}
operation Writes(operation o) {
  o.writes = true;
  return o;
}
operation Jumps(operation o) {
  o.jumps = true;
  return o;
}

// Indexed by n - 1 for PUSHn, so the order here must follow the opcode order and the length must
// match the loop bound of 32 below.
constexpr std::string_view kPushNames[] = {
    "PUSH1",  "PUSH2",  "PUSH3",  "PUSH4",  "PUSH5",  "PUSH6",  "PUSH7",  "PUSH8",
    "PUSH9",  "PUSH10", "PUSH11", "PUSH12", "PUSH13", "PUSH14", "PUSH15", "PUSH16",
    "PUSH17", "PUSH18", "PUSH19", "PUSH20", "PUSH21", "PUSH22", "PUSH23", "PUSH24",
    "PUSH25", "PUSH26", "PUSH27", "PUSH28", "PUSH29", "PUSH30", "PUSH31", "PUSH32"};
constexpr std::string_view kDupNames[] = {"DUP1",  "DUP2",  "DUP3",  "DUP4",  "DUP5",  "DUP6",
                                          "DUP7",  "DUP8",  "DUP9",  "DUP10", "DUP11", "DUP12",
                                          "DUP13", "DUP14", "DUP15", "DUP16"};
constexpr std::string_view kSwapNames[] = {
    "SWAP1", "SWAP2",  "SWAP3",  "SWAP4",  "SWAP5",  "SWAP6",  "SWAP7",  "SWAP8",
    "SWAP9", "SWAP10", "SWAP11", "SWAP12", "SWAP13", "SWAP14", "SWAP15", "SWAP16"};

// Indexed by n itself, since the LOG group starts at zero, unlike the three arrays above.
constexpr std::string_view kLogNames[] = {"LOG0", "LOG1", "LOG2", "LOG3", "LOG4"};

// The instruction list: the one place where an instruction is declared. Gas is a
// constant unless a gas function is named; (pop, push) is the stack check.
const std::vector<Row>& Instructions() {
  // The lambda runs once, on the first call, and the list is const afterwards. Tables and name
  // maps can therefore be built in any order, each triggering this initialisation if it comes
  // first.
  static const std::vector<Row> rows = [] {
    constexpr Fork F = Fork::Frontier;
    constexpr Fork H = Fork::Homestead;
    constexpr Fork B = Fork::Byzantium;
    constexpr Fork C = Fork::Constantinople;
    // In Op the numbers are gas, pop and push: ADD costs 3, needs two items and leaves one in
    // their place. In Dyn the gas function stands where the gas number would, followed by pop,
    // push and the optional memory function.
    std::vector<Row> r = {
        {STOP, "STOP", F, Halts(Op(opStop, 0, 0, 0))},
        {ADD, "ADD", F, Op(opAdd, 3, 2, 1)},
        {MUL, "MUL", F, Op(opMul, 5, 2, 1)},
        {SUB, "SUB", F, Op(opSub, 3, 2, 1)},
        {DIV, "DIV", F, Op(opDiv, 5, 2, 1)},
        {SDIV, "SDIV", F, Op(opSdiv, 5, 2, 1)},
        {MOD, "MOD", F, Op(opMod, 5, 2, 1)},
        {SMOD, "SMOD", F, Op(opSmod, 5, 2, 1)},
        {ADDMOD, "ADDMOD", F, Op(opAddmod, 8, 3, 1)},
        {MULMOD, "MULMOD", F, Op(opMulmod, 8, 3, 1)},
        {EXP, "EXP", F, Dyn(opExp, gasExp, 2, 1)},
        {SIGNEXTEND, "SIGNEXTEND", F, Op(opSignExtend, 5, 2, 1)},

        {LT, "LT", F, Op(opLt, 3, 2, 1)},
        {GT, "GT", F, Op(opGt, 3, 2, 1)},
        {SLT, "SLT", F, Op(opSlt, 3, 2, 1)},
        {SGT, "SGT", F, Op(opSgt, 3, 2, 1)},
        {EQ, "EQ", F, Op(opEq, 3, 2, 1)},
        {ISZERO, "ISZERO", F, Op(opIszero, 3, 1, 1)},
        {AND, "AND", F, Op(opAnd, 3, 2, 1)},
        {OR, "OR", F, Op(opOr, 3, 2, 1)},
        {XOR, "XOR", F, Op(opXor, 3, 2, 1)},
        {NOT, "NOT", F, Op(opNot, 3, 1, 1)},
        {BYTE, "BYTE", F, Op(opByte, 3, 2, 1)},
        {SHL, "SHL", C, Op(opSHL, 3, 2, 1)},
        {SHR, "SHR", C, Op(opSHR, 3, 2, 1)},
        {SAR, "SAR", C, Op(opSAR, 3, 2, 1)},

        {SHA3, "SHA3", F, Dyn(opSha3, gasSha3, 2, 1, memorySha3)},

        {ADDRESS, "ADDRESS", F, Op(opAddress, 2, 0, 1)},
        {BALANCE, "BALANCE", F, Dyn(opBalance, gasBalance, 1, 1)},
        {ORIGIN, "ORIGIN", F, Op(opOrigin, 2, 0, 1)},
        {CALLER, "CALLER", F, Op(opCaller, 2, 0, 1)},
        {CALLVALUE, "CALLVALUE", F, Op(opCallValue, 2, 0, 1)},
        {CALLDATALOAD, "CALLDATALOAD", F, Op(opCallDataLoad, 3, 1, 1)},
        {CALLDATASIZE, "CALLDATASIZE", F, Op(opCallDataSize, 2, 0, 1)},
        {CALLDATACOPY, "CALLDATACOPY", F,
         Dyn(opCallDataCopy, gasCallDataCopy, 3, 0, memoryCallDataCopy)},
        {CODESIZE, "CODESIZE", F, Op(opCodeSize, 2, 0, 1)},
        {CODECOPY, "CODECOPY", F, Dyn(opCodeCopy, gasCodeCopy, 3, 0, memoryCodeCopy)},
        {GASPRICE, "GASPRICE", F, Op(opGasprice, 2, 0, 1)},
        {EXTCODESIZE, "EXTCODESIZE", F, Dyn(opExtCodeSize, gasExtCodeSize, 1, 1)},
        {EXTCODECOPY, "EXTCODECOPY", F,
         Dyn(opExtCodeCopy, gasExtCodeCopy, 4, 0, memoryExtCodeCopy)},
        {RETURNDATASIZE, "RETURNDATASIZE", B, Op(opReturnDataSize, 2, 0, 1)},
        {RETURNDATACOPY, "RETURNDATACOPY", B,
         Dyn(opReturnDataCopy, gasReturnDataCopy, 3, 0, memoryReturnDataCopy)},
        {EXTCODEHASH, "EXTCODEHASH", C, Dyn(opExtCodeHash, gasExtCodeHash, 1, 1)},

        {BLOCKHASH, "BLOCKHASH", F, Op(opBlockhash, 20, 1, 1)},
        {COINBASE, "COINBASE", F, Op(opCoinbase, 2, 0, 1)},
        {TIMESTAMP, "TIMESTAMP", F, Op(opTimestamp, 2, 0, 1)},
        {NUMBER, "NUMBER", F, Op(opNumber, 2, 0, 1)},
        {DIFFICULTY, "DIFFICULTY", F, Op(opDifficulty, 2, 0, 1)},
        {GASLIMIT, "GASLIMIT", F, Op(opGasLimit, 2, 0, 1)},
        {CHAINID, "CHAINID", F, Op(opChainID, 2, 0, 1)},
        {SELFBALANCE, "SELFBALANCE", F, Op(opSelfBalance, 5, 0, 1)},

        {POP, "POP", F, Op(opPop, 2, 1, 0)},
        {MLOAD, "MLOAD", F, Dyn(opMload, gasMLoad, 1, 1, memoryMLoad)},
        {MSTORE, "MSTORE", F, Dyn(opMstore, gasMStore, 2, 0, memoryMStore)},
        {MSTORE8, "MSTORE8", F, Dyn(opMstore8, gasMStore8, 2, 0, memoryMStore8)},
        {SLOAD, "SLOAD", F, Dyn(opSload, gasSLoad, 1, 1)},
        {SSTORE, "SSTORE", F, Writes(Dyn(opSstore, gasSStore, 2, 0))},
        {JUMP, "JUMP", F, Jumps(Op(opJump, 8, 1, 0))},
        {JUMPI, "JUMPI", F, Jumps(Op(opJumpi, 10, 2, 0))},
        {PC, "PC", F, Op(opPc, 2, 0, 1)},
        {MSIZE, "MSIZE", F, Op(opMsize, 2, 0, 1)},
        {GAS, "GAS", F, Op(opGas, 2, 0, 1)},
        {JUMPDEST, "JUMPDEST", F, Op(opJumpdest, 1, 0, 0)},
    };
    r.push_back(
        {CREATE, "CREATE", F, Returns(Writes(Dyn(opCreate, gasCreate, 3, 1, memoryCreate)))});
    // CALL has no writes flag, unlike CREATE, so that flag does not refuse it in a read-only
    // frame.
    r.push_back({CALL, "CALL", F, Returns(Dyn(opCall, gasCall, 7, 1, memoryCall))});
    // Shares memoryCall with CALL, since both take the same seven operands in the same order.
    r.push_back({CALLCODE, "CALLCODE", F, Returns(Dyn(opCallCode, gasCallCode, 7, 1, memoryCall))});
    // Six operands instead of seven: a delegate call takes no value operand, which is also why it
    // has its own memory function. STATICCALL below follows the same pattern.
    r.push_back({DELEGATECALL, "DELEGATECALL", H,
                 Returns(Dyn(opDelegateCall, gasDelegateCall, 6, 1, memoryDelegateCall))});
    r.push_back(
        {CREATE2, "CREATE2", C, Returns(Writes(Dyn(opCreate2, gasCreate2, 4, 1, memoryCreate2)))});
    r.push_back({STATICCALL, "STATICCALL", B,
                 Returns(Dyn(opStaticCall, gasStaticCall, 6, 1, memoryStaticCall))});
    // halts without returns: the result is handed out as the frame ends and is not recorded as
    // return data of a nested call.
    r.push_back({RETURN, "RETURN", F, Halts(Dyn(opReturn, gasReturn, 2, 0, memoryReturn))});
    r.push_back({REVERT, "REVERT", B, Reverts(Dyn(opRevert, gasRevert, 2, 0, memoryRevert))});
    r.push_back({SELFDESTRUCT, "SELFDESTRUCT", F, Writes(Halts(Dyn(opSuicide, gasSuicide, 1, 0)))});
    // The opcodes of a group are consecutive, so the value follows from n: PUSH1 is 0x60, and n =
    // 32 gives 0x60 + 31 = 0x7f, PUSH32.
    for (int n = 1; n <= 32; ++n) {
      r.push_back(
          {static_cast<OpCode>(PUSH1 + n - 1), kPushNames[n - 1], F, Op(makePush(n, n), 3, 0, 1)});
    }
    // DUPn reads the nth item and adds a copy, so it needs n items and leaves n + 1. Writing it as
    // (n, n + 1) makes the check cover both the depth and the one extra slot.
    for (int n = 1; n <= 16; ++n) {
      r.push_back(
          {static_cast<OpCode>(DUP1 + n - 1), kDupNames[n - 1], F, Op(makeDup(n), 3, n, n + 1)});
    }
    // LOGn pops the offset and size of its data plus n topics, hence n + 2: LOG0 needs two items
    // and LOG4 needs six.
    for (int n = 0; n <= 4; ++n) {
      r.push_back({static_cast<OpCode>(LOG0 + n), kLogNames[n], F,
                   Writes(Dyn(makeLog(n), makeGasLog(n), n + 2, 0, memoryLog))});
    }
    // SWAPn exchanges the top with the item n places below it, so n + 1 items must be present and
    // the depth does not change. SWAP16 needs 17.
    for (int n = 1; n <= 16; ++n) {
      r.push_back({static_cast<OpCode>(SWAP1 + n - 1), kSwapNames[n - 1], F,
                   Op(makeSwap(n), 3, n + 1, n + 1)});
    }
    return r;
  }();
  return rows;
}

JumpTable Build(Fork fork) {
  // Value initialisation leaves each slot with valid false and null functions until a row fills
  // it.
  JumpTable t{};
  for (const Row& row : Instructions()) {
    // Relies on the enumerators of Fork being declared in chronological order. Byzantium, for
    // example, takes the Frontier, Homestead and Byzantium rows. Of two rows with the same opcode
    // the later would win here, whereas the name maps keep the first.
    if (row.fork <= fork) t[row.op] = row.entry;
  }
  return t;
}

// Names of the listed instructions, and of the three group names that no table holds.
const std::map<uint8_t, std::string_view>& opCodeToString() {
  static const std::map<uint8_t, std::string_view> names = [] {
    std::map<uint8_t, std::string_view> m;
    for (const Row& row : Instructions()) m.emplace(row.op, row.name);
    // These group names are for display only: OpCodeName finds them, but they are no rows, so
    // their table slots stay invalid and stringToOp does not know them.
    m.emplace(PUSH, "PUSH");
    m.emplace(DUP, "DUP");
    m.emplace(SWAP, "SWAP");
    return m;
  }();
  return names;
}

}  // namespace

const std::map<std::string_view, OpCode>& stringToOp() {
  static const std::map<std::string_view, OpCode> ops = [] {
    std::map<std::string_view, OpCode> m;
    for (const Row& row : Instructions()) m.emplace(row.name, row.op);
    return m;
  }();
  return ops;
}

// Only stores the two counts; the check runs when the interpreter calls the result with a stack.
stackFunc makeStackFunc(int pop, int push) { return stackFunc{pop, push}; }

// Returns a table by value, so a caller may alter its copy without touching the shared one behind
// frontierInstructionSet.
JumpTable newFrontierInstructionSet() { return Build(Fork::Frontier); }
JumpTable newHomesteadInstructionSet() { return Build(Fork::Homestead); }
JumpTable newByzantiumInstructionSet() { return Build(Fork::Byzantium); }
JumpTable newConstantinopleInstructionSet() { return Build(Fork::Constantinople); }

// The reference stays valid for the rest of the program, and all callers share the same table.
const JumpTable& frontierInstructionSet() {
  static const JumpTable t = newFrontierInstructionSet();
  return t;
}
const JumpTable& homesteadInstructionSet() {
  static const JumpTable t = newHomesteadInstructionSet();
  return t;
}
const JumpTable& byzantiumInstructionSet() {
  static const JumpTable t = newByzantiumInstructionSet();
  return t;
}
const JumpTable& constantinopleInstructionSet() {
  static const JumpTable t = newConstantinopleInstructionSet();
  return t;
}

// The pointer leads into the static map, which is never changed after it is built, so it stays
// valid and must not be freed. Null means the opcode has no name.
const std::string_view* OpCodeName(OpCode op) {
  const auto& m = opCodeToString();
  auto it = m.find(op);
  return it == m.end() ? nullptr : &it->second;
}

std::string String(OpCode op) {
  if (const auto* name = OpCodeName(op)) return std::string(*name);
  // The cast gives fmt a plain integer to print in hex. The digits are not padded: opcode 0x0c
  // reads "Missing opcode 0xc".
  return fmt::format("Missing opcode 0x{:x}", static_cast<unsigned>(op));
}

}  // namespace corvex::vm
