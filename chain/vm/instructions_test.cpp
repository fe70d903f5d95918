// The arithmetic, comparison, bitwise and hashing instructions run through the interpreter:
// each case pushes its operands (the first one ends on top), executes one instruction and
// reads the single word left on the stack, with the gas charged.

#include <gtest/gtest.h>

#include "chain/common/hex.h"
#include "chain/vm/vm_test_util.h"

namespace corvex::vm {
namespace {

using testutil::Push;
using testutil::RunCode;

Word H(const char* hex) { return Word::FromBytes(common::FromHex(hex)); }
const Word kMax = Word::Max();
const Word kMin = uint256::Shl(Word(1), 255);  // 2^255, -2^255 read signed
// The two's complement of v, so Neg(1) is the same word as kMax and Neg(7) is 2^256 - 7.
Word Neg(uint64_t v) { return uint256::Neg(Word(v)); }

// One row of a test table. The operand order matters beyond the pushes, because StepGas reads the
// exponent of EXP from operands[1].
struct Case {
  OpCode op;
  std::vector<Word> operands;  // top first
  Word want;
};

// Runs `op` on the operands and returns the word it leaves; checks the gas of the step.
void Check(const Case& c, uint64_t stepGas) {
  std::vector<uint8_t> code;
  // Pushed from the back, so that operands[0] goes on last and is the instruction's top item.
  for (auto it = c.operands.rbegin(); it != c.operands.rend(); ++it) Push(code, *it);
  code.push_back(c.op);
  const uint64_t gas = 1'000'000;
  auto out = RunCode(code, gas);
  // A failed ASSERT returns from Check only. It keeps the reads of stack[0] below from running on
  // an empty stack, while the caller's loop goes on to its next case.
  ASSERT_FALSE(out->result.err) << out->result.err.message();
  ASSERT_EQ(out->stack.size(), 1u);
  EXPECT_EQ(out->stack[0], c.want) << "got " << out->stack[0].Dec() << " want " << c.want.Dec();
  // Each operand costs one push at 3 gas, and the STOP read past the end of the code is free.
  // ADDMOD with three operands therefore uses 9 + 8 = 17.
  EXPECT_EQ(gas - out->gasLeft, 3 * c.operands.size() + stepGas);
}

// The price of the instruction alone, without the pushes that Check adds. An opcode not listed
// counts as 3, so a new case with another price needs its own label here.
uint64_t StepGas(OpCode op, const std::vector<Word>& operands) {
  switch (op) {
    case MUL:
    case DIV:
    case SDIV:
    case MOD:
    case SMOD:
    case SIGNEXTEND:
      return 5;
    case ADDMOD:
    case MULMOD:
      return 8;
    case EXP:
      // The exponent lies below the base and is priced by its length in bytes: 256 takes two
      // bytes, so 10 + 50 * 2 = 110, and kMax takes 32, so 1610.
      return 10 + 50 * static_cast<uint64_t>(operands[1].ByteLen());
    default:
      return 3;
  }
}

TEST(Instructions, ArithmeticEdgeCases) {
  // Several rows tell full-width results from wrapped ones. For MULMOD, kMax is 3 modulo 12, so
  // the square gives 9, whereas a product cut to 256 bits would be 1. For ADDMOD, kMax is 1 modulo
  // kMax - 1, so the sum gives 2, and a wrapped sum would give 0. SIGNEXTEND counts bytes from the
  // lowest: index 1 of 0x12ff80 picks 0xff, whose set top bit overwrites the 0x12 and all above it
  // with ones.
  const Case cases[] = {
      {ADD, {kMax, Word(1)}, Word(0)},
      {MUL, {kMin, Word(2)}, Word(0)},
      {SUB, {Word(0), Word(1)}, kMax},
      {DIV, {Word(7), Word(0)}, Word(0)},
      {DIV, {Word(7), Word(2)}, Word(3)},
      {MOD, {Word(7), Word(0)}, Word(0)},
      {SDIV, {Word(7), Word(0)}, Word(0)},
      {SDIV, {Word(0), Neg(1)}, Word(0)},
      {SDIV, {kMin, kMax}, kMin},         // -2^255 / -1 wraps to -2^255
      {SDIV, {Neg(7), Word(2)}, Neg(3)},  // truncates toward zero
      {SMOD, {Word(7), Word(0)}, Word(0)},
      {SMOD, {Neg(7), Word(3)}, kMax},  // -1: the sign of the dividend
      {SMOD, {Word(7), Neg(3)}, Word(1)},
      {ADDMOD, {kMax, kMax, uint256::Sub(kMax, Word(1))}, Word(2)},  // the sum is not reduced first
      {ADDMOD, {Word(1), Word(2), Word(0)}, Word(0)},
      {MULMOD, {kMax, kMax, Word(12)}, Word(9)},
      {MULMOD, {Word(3), Word(4), Word(0)}, Word(0)},
      {EXP, {Word(2), Word(256)}, Word(0)},
      {EXP, {Word(0), Word(0)}, Word(1)},
      {EXP, {Word(3), Word(5)}, Word(243)},
      {EXP, {kMax, kMax}, kMax},
      {SIGNEXTEND, {Word(0), Word(0xff)}, kMax},
      {SIGNEXTEND, {Word(0), Word(0x7f)}, Word(0x7f)},
      {SIGNEXTEND,
       {Word(1), Word(0x12ff80)},
       H("0xffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff80")},
      {SIGNEXTEND, {Word(31), Word(0x80)}, Word(0x80)},
      {SIGNEXTEND, {kMax, Word(0xff)}, Word(0xff)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(String(c.op) + " of " + c.operands[0].Dec());
    Check(c, StepGas(c.op, c.operands));
  }
}

TEST(Instructions, ComparisonAndBitwise) {
  // Byte i from the left holds i + 1, so no two bytes are equal and a BYTE that picks the wrong
  // index or counts from the wrong end shows up.
  const Word x = H("0x0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
  // kMax is the largest word unsigned but -1 signed, so the same operands must give opposite
  // answers in LT and SLT, and in GT and SGT.
  const Case cases[] = {
      {LT, {kMax, Word(0)}, Word(0)},
      {GT, {kMax, Word(0)}, Word(1)},
      {SLT, {kMax, Word(0)}, Word(1)},  // -1 < 0
      {SGT, {kMax, Word(0)}, Word(0)},
      {SLT, {kMin, kMax}, Word(1)},  // -2^255 < -1
      {SGT, {Word(1), kMin}, Word(1)},
      {EQ, {kMax, kMax}, Word(1)},
      {EQ, {kMax, Word(0)}, Word(0)},
      {ISZERO, {Word(0)}, Word(1)},
      {ISZERO, {kMin}, Word(0)},
      {AND, {x, Word(0xff00)}, Word(0x1f00)},
      {OR, {Word(0xf0), Word(0x0f)}, Word(0xff)},
      {XOR, {kMax, x}, uint256::Not(x)},
      {NOT, {Word(0)}, kMax},
      {BYTE, {Word(0), x}, Word(0x01)},
      {BYTE, {Word(31), x}, Word(0x20)},
      {BYTE, {Word(32), x}, Word(0)},
      {BYTE, {kMax, x}, Word(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(String(c.op));
    // Every opcode in this table costs 3, so StepGas is not needed.
    Check(c, 3);
  }
}

// The shift table of EIP-145, operands as (shift, value).
TEST(Instructions, Eip145Shifts) {
  const Word one(1);
  const Word top = kMin;  // 0x80..00
  const Word half =
      H("0x4000000000000000000000000000000000000000000000000000000000000000");  // 0x40..00
  // The two highest bits set: what an arithmetic shift of 2^255 by one leaves, since the sign bit
  // is copied down.
  const Word q3 = H("0xc000000000000000000000000000000000000000000000000000000000000000");
  // The largest positive signed value. Its sign bit is clear, so SAR fills with zeros here, as SHR
  // does.
  const Word m7f = uint256::Shr(kMax, 1);       // 0x7f..ff
  const Word fe = uint256::Sub(kMax, Word(1));  // 0xff..fe
  // From a shift of 256 on, SHL and SHR give 0, while SAR gives 0 or kMax by the sign of the
  // value. The shift by 2^64 has only zeros in its low 64 bits: an amount cut to 64 bits would
  // return the value unchanged instead of 0.
  const Case cases[] = {
      {SHL, {Word(0x00), one}, one},
      {SHL, {Word(0x01), one}, Word(2)},
      {SHL, {Word(0xff), one}, top},
      {SHL, {Word(0x100), one}, Word(0)},
      {SHL, {Word(0x101), one}, Word(0)},
      {SHL, {Word(0x00), kMax}, kMax},
      {SHL, {Word(0x01), kMax}, fe},
      {SHL, {Word(0xff), kMax}, top},
      {SHL, {Word(0x100), kMax}, Word(0)},
      {SHL, {Word(0x01), Word(0)}, Word(0)},
      {SHL, {Word(0x01), m7f}, fe},

      {SHR, {Word(0x00), one}, one},
      {SHR, {Word(0x01), one}, Word(0)},
      {SHR, {Word(0x01), top}, half},
      {SHR, {Word(0xff), top}, one},
      {SHR, {Word(0x100), top}, Word(0)},
      {SHR, {Word(0x101), top}, Word(0)},
      {SHR, {Word(0x00), kMax}, kMax},
      {SHR, {Word(0x01), kMax}, m7f},
      {SHR, {Word(0xff), kMax}, one},
      {SHR, {Word(0x100), kMax}, Word(0)},
      {SHR, {Word(0x01), Word(0)}, Word(0)},

      {SAR, {Word(0x00), one}, one},
      {SAR, {Word(0x01), one}, Word(0)},
      {SAR, {Word(0x01), top}, q3},
      {SAR, {Word(0xff), top}, kMax},
      {SAR, {Word(0x100), top}, kMax},
      {SAR, {Word(0x101), top}, kMax},
      {SAR, {Word(0x00), kMax}, kMax},
      {SAR, {Word(0x01), kMax}, kMax},
      {SAR, {Word(0xff), kMax}, kMax},
      {SAR, {Word(0x100), kMax}, kMax},
      {SAR, {Word(0x01), Word(0)}, Word(0)},
      {SAR, {Word(0xfe), half}, one},
      {SAR, {Word(0xf8), m7f}, Word(0x7f)},
      {SAR, {Word(0xfe), m7f}, one},
      {SAR, {Word(0xff), m7f}, Word(0)},
      {SAR, {Word(0x100), m7f}, Word(0)},
      // Beyond the table: shifts of 2^64 and more, and the two spot values of the SAR rule.
      {SAR, {Word(300), kMax}, kMax},
      {SAR,
       {Word(1), kMin},
       H("0xc000000000000000000000000000000000000000000000000000000000000000")},
      {SHL, {uint256::Shl(Word(1), 64), one}, Word(0)},
      {SHR, {kMax, kMax}, Word(0)},
  };
  for (const auto& c : cases) {
    // Many rows share an opcode and a shift, so the trace names the value as well.
    SCOPED_TRACE(String(c.op) + " by " + c.operands[0].Dec() + " of " + c.operands[1].Dec());
    Check(c, 3);
  }
}

TEST(Instructions, Sha3HashesMemoryAndChargesPerWord) {
  // MSTORE 0xff..ff at 0, then SHA3 of (0, 32).
  std::vector<uint8_t> code;
  // MSTORE takes the offset from the top and the value below it, so the value is pushed first.
  Push(code, kMax);
  Push(code, Word(0));
  code.push_back(MSTORE);
  Push(code, Word(32));
  Push(code, Word(0));
  code.push_back(SHA3);
  auto out = RunCode(code, 100000);
  ASSERT_FALSE(out->result.err) << out->result.err.message();
  ASSERT_EQ(out->stack.size(), 1u);
  EXPECT_EQ(out->stack[0], H("0xa9c584056064687e149968cbab758a3376d22aedc6a55823d1b3ecbee81b8fb9"));
  // pushes 4 x 3, MSTORE 3 + memory 3, SHA3 30 + 6 per word (memory already grown).
  EXPECT_EQ(100000 - out->gasLeft, 12 + 6 + 36);

  // A size of zero hashes nothing, whatever the offset, and grows no memory.
  code.clear();
  // The size goes below the offset. With any other size, the offset kMax would end the run with a
  // gas overflow.
  Push(code, Word(0));
  Push(code, kMax);
  code.push_back(SHA3);
  // MSIZE makes the memory's length visible on the stack, where 0 shows that SHA3 did not grow it.
  code.push_back(MSIZE);
  out = RunCode(code, 100000);
  ASSERT_FALSE(out->result.err) << out->result.err.message();
  ASSERT_EQ(out->stack.size(), 2u);
  // Index 0 is the bottom of the stack, so the hash comes before the later MSIZE result.
  EXPECT_EQ(out->stack[0], H("0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"));
  EXPECT_EQ(out->stack[1], Word(0));
  // Two pushes, the base price of SHA3 with no words added, and 2 for MSIZE.
  EXPECT_EQ(100000 - out->gasLeft, 6 + 30 + 2);
}

}  // namespace
}  // namespace corvex::vm
