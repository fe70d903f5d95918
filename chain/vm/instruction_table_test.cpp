#include "chain/vm/instruction_table.h"

#include <gtest/gtest.h>

namespace corvex::vm {
namespace {

TEST(InstructionTable, NamesAndForks) {
  EXPECT_EQ(String(ADD), "ADD");
  EXPECT_EQ(String(SHA3), "SHA3");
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
  for (int op : {0x01, 0x0b, 0x10, 0x1a, 0x20, 0x50, 0x5b, 0x60, 0x7f, 0x80, 0x9f}) {
    EXPECT_TRUE(frontierInstructionSet()[op].valid) << op;
  }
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
  for (int i = 0; i < 15; ++i) s.push(Word(i));
  const auto& t = constantinopleInstructionSet();
  EXPECT_EQ(t[0x8f].validateStack(s).message(), "stack underflow (15 <=> 16)");  // DUP16
  EXPECT_EQ(t[0x90].validateStack(s).message(), "");                             // SWAP1
  EXPECT_EQ(t[0x9f].validateStack(s).message(), "stack underflow (15 <=> 17)");  // SWAP16
  EXPECT_EQ(makeStackFunc(0, 1010)(s).message(), "stack limit reached 15 (1024)");
  EXPECT_FALSE(makeStackFunc(0, 1009)(s));
}

}  // namespace
}  // namespace corvex::vm
