/*
 * Checks the fork tables and name maps against literal opcode values, counts and messages, so that
 * a row with a wrong opcode, fork, flag or stack count shows up. The tests read the shared tables
 * and never change them, so their order does not matter. Adding an instruction means updating the
 * totals here along with the list.
 */
#include "chain/vm/instruction_table.h"

#include <gtest/gtest.h>

namespace corvex::vm {
namespace {

TEST(InstructionTable, NamesAndForks) {
  EXPECT_EQ(String(ADD), "ADD");
  EXPECT_EQ(String(SHA3), "SHA3");
  // The last members of the generated groups, PUSH32 and SWAP16, would be wrong if a loop were off
  // by one.
  EXPECT_EQ(String(static_cast<OpCode>(0x7f)), "PUSH32");
  EXPECT_EQ(String(static_cast<OpCode>(0x9f)), "SWAP16");
  EXPECT_EQ(String(DUP), "DUP");
  EXPECT_EQ(String(static_cast<OpCode>(0x21)), "Missing opcode 0x21");
  EXPECT_EQ(String(static_cast<OpCode>(0x0c)), "Missing opcode 0xc");

  // The shifts come with Constantinople; the rest of this set is in every table.
  for (OpCode op : {SHL, SHR, SAR}) {
    EXPECT_FALSE(frontierInstructionSet()[op].valid);
    EXPECT_FALSE(byzantiumInstructionSet()[op].valid);
    EXPECT_TRUE(constantinopleInstructionSet()[op].valid);
  }
  // Mostly the first and last opcodes of contiguous ranges, such as 0x10 to 0x1a for the
  // comparison and bitwise group before the shifts.
  for (int op : {0x01, 0x0b, 0x10, 0x1a, 0x20, 0x50, 0x5b, 0x60, 0x7f, 0x80, 0x9f}) {
    EXPECT_TRUE(frontierInstructionSet()[op].valid) << op;
  }
  // Gaps next to those ranges, and 0xb0 to 0xb2, which carry group names but are no instructions.
  for (int op : {0x0c, 0x1e, 0x21, 0xb0, 0xb1, 0xb2, 0xfe}) {
    EXPECT_FALSE(constantinopleInstructionSet()[op].valid) << op;
  }
  const auto& t = constantinopleInstructionSet();
  EXPECT_TRUE(t[STOP].halts);
  EXPECT_TRUE(t[JUMP].jumps && t[JUMPI].jumps);
  EXPECT_FALSE(t[ADD].halts || t[ADD].jumps || t[ADD].writes || t[ADD].reverts || t[ADD].returns);
}

TEST(InstructionTable, StackFunctions) {
  Stack s;
  // Fifteen items is one short of what DUP16 needs and two short of SWAP16, while SWAP1 needs only
  // two.
  for (int i = 0; i < 15; ++i) s.push(Word(i));
  const auto& t = constantinopleInstructionSet();
  EXPECT_EQ(t[0x8f].validateStack(s).message(), "stack underflow (15 <=> 16)");  // DUP16
  EXPECT_EQ(t[0x90].validateStack(s).message(), "");                             // SWAP1
  EXPECT_EQ(t[0x9f].validateStack(s).message(), "stack underflow (15 <=> 17)");  // SWAP16
  // The limit is inclusive: 15 + 1010 = 1025 exceeds 1024 and fails, while 15 + 1009 = 1024 on the
  // next line passes.
  EXPECT_EQ(makeStackFunc(0, 1010)(s).message(), "stack limit reached 15 (1024)");
  EXPECT_FALSE(makeStackFunc(0, 1009)(s));
}

TEST(InstructionTable, FourForkTables) {
  // Listed in fork order, because the from values below are indexes into this array.
  const JumpTable* tables[] = {&frontierInstructionSet(), &homesteadInstructionSet(),
                               &byzantiumInstructionSet(), &constantinopleInstructionSet()};
  // The fork (index into tables) from which each opcode is valid.
  struct Case {
    OpCode op;
    int from;
  } cases[] = {
      {CHAINID, 0},
      {SELFBALANCE, 0},
      {CREATE, 0},
      {CALL, 0},
      {CALLCODE, 0},
      {SELFDESTRUCT, 0},
      {DELEGATECALL, 1},
      {STATICCALL, 2},
      {RETURNDATASIZE, 2},
      {RETURNDATACOPY, 2},
      {REVERT, 2},
      {SHL, 3},
      {SHR, 3},
      {SAR, 3},
      {EXTCODEHASH, 3},
      {CREATE2, 3},
  };
  for (const auto& c : cases) {
    for (int fork = 0; fork < 4; ++fork) {
      // Tests both sides of the boundary: the opcode must be absent before its fork as well as
      // present from it onwards.
      EXPECT_EQ((*tables[fork])[c.op].valid, fork >= c.from) << String(c.op) << " fork " << fork;
    }
  }
  for (int op : {0xfe, 0x0c, 0x21, 0xf6, 0xb0}) {
    for (int fork = 0; fork < 4; ++fork) EXPECT_FALSE((*tables[fork])[op].valid) << op;
  }
  int valid[4] = {};
  for (int fork = 0; fork < 4; ++fork) {
    // A bool adds as 0 or 1, so this counts the defined opcodes of each table.
    for (const operation& o : *tables[fork]) valid[fork] += o.valid;
  }
  // Frontier's 131 (CHAINID and SELFBALANCE among them), then +1, +4 and +5.
  EXPECT_EQ(valid[0], 131);
  // DELEGATECALL is the one addition.
  EXPECT_EQ(valid[1], 132);
  // Adds STATICCALL, RETURNDATASIZE, RETURNDATACOPY and REVERT.
  EXPECT_EQ(valid[2], 136);
  // Adds the three shifts, EXTCODEHASH and CREATE2.
  EXPECT_EQ(valid[3], 141);

  const auto& t = constantinopleInstructionSet();
  EXPECT_EQ(t[CHAINID].constantGas, 2u);
  EXPECT_EQ(t[SELFBALANCE].constantGas, 5u);
  for (OpCode op : {CALL, CALLCODE, DELEGATECALL, STATICCALL}) {
    EXPECT_TRUE(t[op].returns && !t[op].writes && !t[op].halts) << String(op);
  }
  for (OpCode op : {CREATE, CREATE2}) EXPECT_TRUE(t[op].returns && t[op].writes) << String(op);
  EXPECT_TRUE(t[REVERT].reverts && t[REVERT].returns && !t[REVERT].halts);
  EXPECT_TRUE(t[SELFDESTRUCT].halts && t[SELFDESTRUCT].writes);
  EXPECT_EQ(t[CALL].validateStack.pop, 7);
  EXPECT_EQ(t[STATICCALL].validateStack.pop, 6);
  EXPECT_EQ(t[CREATE2].validateStack.pop, 4);
}

TEST(InstructionTable, NameMaps) {
  const auto& byName = stringToOp();
  // Equal to the Constantinople count, so no two rows share a name; emplace would have dropped the
  // second one silently.
  EXPECT_EQ(byName.size(), 141u);
  int named = 0;
  // The counter is an int because an 8-bit one would wrap to 0 and never reach 256.
  for (int op = 0; op < 256; ++op) {
    const bool has = OpCodeName(static_cast<OpCode>(op)) != nullptr;
    named += has;
    // Every valid Constantinople opcode has a name, and the names map back to it.
    if (constantinopleInstructionSet()[op].valid) {
      // ASSERT rather than EXPECT: the next line dereferences the name pointer, so the test must
      // stop if it is null.
      ASSERT_TRUE(has) << op;
      EXPECT_EQ(byName.at(*OpCodeName(static_cast<OpCode>(op))), op);
    }
  }
  // The 141 instructions plus the group names PUSH, DUP and SWAP.
  EXPECT_EQ(named, 144);
  EXPECT_EQ(byName.count("PUSH"), 0u);
  EXPECT_EQ(String(static_cast<OpCode>(0xb1)), "DUP");
  EXPECT_EQ(String(STATICCALL), "STATICCALL");
  EXPECT_EQ(String(SELFDESTRUCT), "SELFDESTRUCT");
}

}  // namespace
}  // namespace corvex::vm
