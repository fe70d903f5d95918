// Seeded random stack-only programs run here and by an independent machine
// (@ethereumjs/evm at the Constantinople fork, tests/interop/vm_oracle.mjs): both must
// leave the same stack and use the same gas, or halt with the same kind of error. A
// program that halts with an error uses all its gas on both sides.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "chain/common/hex.h"
#include "chain/vm/vm_test_util.h"
#include "platform/testkit/testkit.h"

namespace corvex::vm {
namespace {

using testutil::RunCode;

// Operand values that reach the corners: zero, one, the sign bit, all ones, shift counts
// around 256, byte indexes around 32, and random words of every length.
Word Operand(std::mt19937_64& rng) {
  static const Word kCorners[] = {Word(0),
                                  Word(1),
                                  Word(2),
                                  Word(31),
                                  Word(32),
                                  Word(255),
                                  Word(256),
                                  Word(257),
                                  Word(0x7f),
                                  Word(0x80),
                                  Word(0xff),
                                  Word::Max(),
                                  uint256::Shl(Word(1), 255),
                                  uint256::Shr(Word::Max(), 1),
                                  uint256::Sub(Word::Max(), Word(1))};
  if (rng() % 3 == 0) return kCorners[rng() % std::size(kCorners)];
  Word v;
  const int limbs = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < limbs; ++i) v.w[i] = rng();
  return uint256::Shr(v, static_cast<unsigned>(rng() % 64));
}

void PushValue(std::vector<uint8_t>& code, const Word& v, std::mt19937_64& rng) {
  // The shortest push that holds v, sometimes a longer one.
  int n = std::max(1, v.ByteLen());
  if (rng() % 4 == 0) n = std::min(32, n + static_cast<int>(rng() % 4));
  code.push_back(static_cast<uint8_t>(PUSH1 + n - 1));
  auto b = v.Bytes32();
  code.insert(code.end(), b.end() - n, b.end());
}

std::vector<uint8_t> RandomProgram(std::mt19937_64& rng) {
  static const uint8_t kOps[] = {ADD, MUL,        SUB, DIV,  SDIV, MOD, SMOD, ADDMOD, MULMOD,
                                 EXP, SIGNEXTEND, LT,  GT,   SLT,  SGT, EQ,   ISZERO, AND,
                                 OR,  XOR,        NOT, BYTE, SHL,  SHR, SAR,  POP};
  std::vector<uint8_t> code;
  const int kind = static_cast<int>(rng() % 100);
  if (kind == 0) {  // past the stack limit
    for (int i = 0; i < 1025; ++i) code.insert(code.end(), {PUSH1, 1});
    return code;
  }
  const int steps = 1 + static_cast<int>(rng() % 40);
  int depth = 0;
  for (int i = 0; i < steps; ++i) {
    const int r = static_cast<int>(rng() % 100);
    if (r < 35 || depth < 3) {
      PushValue(code, Operand(rng), rng);
      ++depth;
    } else if (r < 45) {
      const int n = 1 + static_cast<int>(rng() % std::min(depth, 16));
      code.push_back(static_cast<uint8_t>(DUP1 + n - 1));
      ++depth;
    } else if (r < 52 && depth >= 2) {
      const int n = 1 + static_cast<int>(rng() % std::min(depth - 1, 16));
      code.push_back(static_cast<uint8_t>(SWAP1 + n - 1));
    } else {
      code.push_back(kOps[rng() % std::size(kOps)]);
      depth = std::max(0, depth - 1);
    }
  }
  // Some programs end badly on purpose: too few operands, an undefined opcode, a push cut
  // off by the end of the code.
  if (kind < 4) code.push_back(ADDMOD), code.insert(code.begin(), ADD);
  if (kind >= 4 && kind < 7) code.push_back(static_cast<uint8_t>(kind == 4 ? 0xfe : 0x0c));
  if (kind >= 7 && kind < 10) code.insert(code.end(), {0x7f, 0x01, 0x02});
  return code;
}

std::string DiffKind(const std::string& err) {
  for (const char* k : {"stack underflow", "stack limit reached", "stack overflow", "out of gas",
                        "gas uint64 overflow", "invalid opcode", "invalid jump", "invalid JUMP"}) {
    if (err.rfind(k, 0) == 0) {
      std::string s = k;
      if (s == "stack limit reached") return "stack overflow";
      if (s == "gas uint64 overflow") return "out of gas";
      if (s == "invalid jump") return "invalid JUMP";
      return s;
    }
  }
  return err;
}

TEST(Differential, RandomStackProgramsAgreeWithAnIndependentMachine) {
  if (!testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  std::mt19937_64 rng(20261216);
  constexpr int kPrograms = 3000;
  std::vector<std::vector<uint8_t>> programs;
  std::vector<uint64_t> gas;
  nlohmann::json req = {{"programs", nlohmann::json::array()}};
  for (int i = 0; i < kPrograms; ++i) {
    programs.push_back(RandomProgram(rng));
    // Mostly enough gas; one in eight runs out somewhere.
    gas.push_back(rng() % 8 == 0 ? rng() % 200 : 100000);
    req["programs"].push_back(
        {{"code", common::Bytes2Hex(programs.back())}, {"gas", std::to_string(gas.back())}});
  }
  auto r = testkit::RunNode("vm_oracle.mjs", {}, req.dump());
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::istringstream lines(r.output);
  std::string line;
  int i = 0, failures = 0, errors = 0;
  while (std::getline(lines, line) && i < kPrograms) {
    const auto want = nlohmann::json::parse(line);
    auto got = RunCode(programs[i], gas[i]);
    SCOPED_TRACE("program " + std::to_string(i) + " code " + common::Bytes2Hex(programs[i]) +
                 " gas " + std::to_string(gas[i]));
    const std::string want_err = want.value("error", "");
    const std::string got_err = got->result.err.message();
    bool ok = DiffKind(got_err) == DiffKind(want_err);
    EXPECT_EQ(DiffKind(got_err), DiffKind(want_err)) << "ours: " << got_err << " theirs: " << want_err;
    if (want_err.empty()) {
      const uint64_t used = gas[i] - got->gasLeft;
      EXPECT_EQ(std::to_string(used), want["gasUsed"].get<std::string>());
      std::vector<std::string> stack;
      for (const auto& w : got->stack) {
        std::string h = common::Bytes2Hex(w.Bytes32());
        h.erase(0, std::min(h.find_first_not_of('0'), h.size() - 1));
        stack.push_back(h);
      }
      EXPECT_EQ(stack, want["stack"].get<std::vector<std::string>>());
      ok = ok && std::to_string(used) == want["gasUsed"].get<std::string>() &&
           stack == want["stack"].get<std::vector<std::string>>();
    } else {
      ++errors;
      // An exceptional halt uses all the gas there.
      EXPECT_EQ(want["gasUsed"].get<std::string>(), std::to_string(gas[i]));
    }
    if (!ok && ++failures > 10) FAIL() << "stopping after ten disagreements";
    ++i;
  }
  EXPECT_EQ(i, kPrograms) << "the oracle answered fewer programs than it was given";
  // The corpus must exercise both ends: plenty of clean runs and plenty of halts.
  EXPECT_GT(errors, kPrograms / 20);
  EXPECT_LT(errors, kPrograms / 2);
}

}  // namespace
}  // namespace corvex::vm
