// The interpreter loop: how runs end (off the end, errors, abort), the stack, gas and
// memory-size checks, write protection, nesting, and what the tracer is told.

#include "chain/vm/interpreter.h"

#include <gtest/gtest.h>

#include "chain/common/hex.h"
#include "chain/vm/vm_test_util.h"

namespace corvex::vm {
namespace {

using testutil::Push;
using testutil::RunCode;

std::vector<uint8_t> Hex(const char* h) { return common::FromHex(h); }

TEST(Interpreter, EmptyCodeAndRunningOffTheEnd) {
  auto out = RunCode({}, 50);
  EXPECT_FALSE(out->result.err);
  EXPECT_TRUE(out->result.data.empty());
  EXPECT_EQ(out->gasLeft, 50u);
  EXPECT_TRUE(out->tracer.states.empty());

  out = RunCode(Hex("600160020160ff"), 50);  // ends after a PUSH: reads STOP past the end
  EXPECT_FALSE(out->result.err) << out->result.err.message();
  EXPECT_EQ(out->stack, (std::vector<Word>{Word(3), Word(0xff)}));
  EXPECT_EQ(out->gasLeft, 50u - 12);
  EXPECT_EQ(out->tracer.states.back().op, STOP);
  EXPECT_EQ(out->tracer.states.back().pc, 7u);
}

TEST(Interpreter, HaltsWithTheLoopsErrors) {
  std::vector<uint8_t> full;
  for (int i = 0; i < 1024; ++i) full.insert(full.end(), {PUSH1, 0x01});
  auto with = [&](std::vector<uint8_t> tail) {
    std::vector<uint8_t> c = full;
    c.insert(c.end(), tail.begin(), tail.end());
    return c;
  };
  std::vector<uint8_t> fifteen;
  for (int i = 0; i < 15; ++i) fifteen.insert(fifteen.end(), {PUSH1, 0x01});
  fifteen.push_back(0x8f);  // DUP16
  std::vector<uint8_t> sixteen = fifteen;
  sixteen.back() = PUSH1;
  sixteen.insert(sixteen.end(), {0x01, 0x9f});  // SWAP16 with 16 items
  struct Case {
    const char* name;
    std::vector<uint8_t> code;
    std::string err;
  } cases[] = {
      {"POP on empty", {POP}, "stack underflow (0 <=> 1)"},
      {"ADD on one", Hex("600101"), "stack underflow (1 <=> 2)"},
      {"PUSH1 on 1024", with({PUSH1, 0x01}), "stack limit reached 1024 (1024)"},
      {"DUP16 on 15", fifteen, "stack underflow (15 <=> 16)"},
      {"DUP16 on 1024", with({0x8f}), "stack limit reached 1024 (1024)"},
      {"SWAP16 on 16", sixteen, "stack underflow (16 <=> 17)"},
      {"0xfe", {0xfe}, "invalid opcode 0xfe"},
      {"0x0c", {0x0c}, "invalid opcode 0xc"},
      {"0x21", {0x21}, "invalid opcode 0x21"},
      {"0xb0 has a name but no entry", {0xb0}, "invalid opcode 0xb0"},
      {"jump into data", Hex("600456605b"), "invalid jump destination (JUMPDEST) 4"},
      {"jump to a data byte that is no JUMPDEST", Hex("60015601"),
       "invalid jump destination (ADD) 1"},
      {"jump past the end", Hex("606456"), "invalid jump destination (STOP) 100"},
      {"jump to an unnamed opcode", Hex("6003560c"),
       "invalid jump destination (Missing opcode 0xc) 3"},
      {"jump to 2^256 - 1",
       Hex("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff56"),
       "invalid jump destination (STOP) "
       "115792089237316195423570985008687907853269984665640564039457584007913129639935"},
      {"JUMPI taken", Hex("6001600457"), "invalid jump destination (JUMPI) 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = RunCode(c.code, 1'000'000);
    EXPECT_EQ(out->result.err.message(), c.err);
    EXPECT_TRUE(out->result.data.empty());
  }
}

TEST(Interpreter, JumpsAndConditionalJumps) {
  // JUMPI with a zero condition goes on without testing the destination; a taken jump
  // lands on a JUMPDEST, whose PC is then pushed.
  auto out = RunCode(Hex("600060ff57"
                         "600956"
                         "00"
                         "5b"
                         "58"),
                     100);
  ASSERT_FALSE(out->result.err) << out->result.err.message();
  EXPECT_EQ(out->stack, (std::vector<Word>{Word(10)}));
  EXPECT_EQ(100 - out->gasLeft, 3 + 3 + 10 + 3 + 8 + 1 + 2u);
}

TEST(Interpreter, OutOfGasAtTheExactBoundary) {
  const auto code = Hex("60016002016003");  // 3 + 3 + 3 + 3
  auto out = RunCode(code, 12);
  EXPECT_FALSE(out->result.err) << out->result.err.message();
  EXPECT_EQ(out->gasLeft, 0u);
  out = RunCode(code, 11);
  EXPECT_EQ(out->result.err.message(), "out of gas");
  EXPECT_EQ(out->gasLeft, 2u);  // what the failing step found is left untouched
  // EXP's dynamic price: 10 + 50 per exponent byte; 2 ** 256 has a two-byte exponent.
  out = RunCode(Hex("61010060020a"), 3 + 3 + 110);
  EXPECT_FALSE(out->result.err) << out->result.err.message();
  out = RunCode(Hex("61010060020a"), 3 + 3 + 109);
  EXPECT_EQ(out->result.err.message(), "out of gas");
}

TEST(Interpreter, MemorySizeOverflowsAndFeeLimits) {
  auto at = [](const Word& offset, OpCode op) {
    std::vector<uint8_t> c;
    if (op != MLOAD) Push(c, Word(0x1234));
    Push(c, offset);
    c.push_back(op);
    return c;
  };
  const uint64_t kBig = 10'000'000'000'000ull;
  struct Case {
    const char* name;
    std::vector<uint8_t> code;
    std::string err;
  } cases[] = {
      {"MLOAD at 2^64 - 1", at(Word(UINT64_MAX), MLOAD), "gas uint64 overflow"},
      {"MLOAD at 2^64 - 32: end 2^64", at(Word(UINT64_MAX - 31), MLOAD), "gas uint64 overflow"},
      {"MSTORE8 ending at 2^64 - 31", at(Word(UINT64_MAX - 31), MSTORE8), "gas uint64 overflow"},
      {"MSTORE8 ending at 2^64 - 1", at(Word(UINT64_MAX - 1), MSTORE8), "gas uint64 overflow"},
      {"MLOAD at 2^200", at(uint256::Shl(Word(1), 200), MLOAD), "gas uint64 overflow"},
      {"MLOAD past the fee limit", at(Word(0xffffffffe0), MLOAD), "out of gas"},
      {"SHA3 of 2^64 bytes",
       Hex("680100000000000000006000"
           "20"),
       "gas uint64 overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = RunCode(c.code, kBig);
    EXPECT_EQ(out->result.err.message(), c.err);
  }
  // MSTORE then MLOAD inside one word: one memory word, fee 3, memory of 32 bytes.
  auto out = RunCode(Hex("60ff600052600051"
                         "59"),
                     1000);
  ASSERT_FALSE(out->result.err) << out->result.err.message();
  EXPECT_EQ(out->stack, (std::vector<Word>{Word(0xff), Word(32)}));
  EXPECT_EQ(1000 - out->gasLeft, 3 + 3 + 6 + 3 + 3 + 2u);
}

// Test instructions for the loop's own rules.
struct Probe {
  static inline bool readOnly = false;
  static inline int depth = 0;
  static inline bool hasPool = false;
};

ExecResult opProbe(uint64_t&, EVMInterpreter& in, Contract&, Memory&, Stack&) {
  Probe::readOnly = in.readOnly;
  Probe::depth = in.evm->depth;
  Probe::hasPool = in.intPool != nullptr;
  return {};
}

// Runs a child frame whose code is the probe, not read-only, on the same interpreter.
ExecResult opNested(uint64_t&, EVMInterpreter& in, Contract& parent, Memory&, Stack& st) {
  AccountRef self(common::HexToAddress("0x3000"));
  auto child = Contract::NewContract(&parent, &self, Word(), Word(), 1000);
  child->SetCallCode(nullptr, common::Hash(), {0xee});
  auto r = in.Run(*child, {}, false);
  st.push(Word(r.err ? 0 : 1));
  return {};
}

ExecResult opPopSeven(uint64_t&, EVMInterpreter&, Contract&, Memory&, Stack& st) {
  for (int i = 0; i < 7; ++i) st.drop();
  st.push(Word(1));
  return {};
}

ExecResult opRevertWithData(uint64_t&, EVMInterpreter&, Contract&, Memory&, Stack&) {
  return {{0xde, 0xad}, {}};
}

JumpTable ProbeTable() {
  JumpTable t = newConstantinopleInstructionSet();
  operation probe;
  probe.execute = opProbe;
  probe.validateStack = makeStackFunc(0, 0);
  probe.valid = true;
  t[0xee] = probe;
  operation nested = probe;
  nested.execute = opNested;
  nested.validateStack = makeStackFunc(0, 1);
  t[0xef] = nested;
  operation writer = probe;
  writer.writes = true;
  t[SSTORE] = writer;
  operation call = probe;
  call.execute = opPopSeven;
  call.validateStack = makeStackFunc(7, 1);
  t[CALL] = call;
  operation revert = probe;
  revert.execute = opRevertWithData;
  revert.reverts = revert.returns = true;
  t[REVERT] = revert;
  return t;
}

TEST(Interpreter, WriteProtectionInReadOnlyFrames) {
  const auto table = ProbeTable();
  // CALL's value operand is the third item: PUSH1 0 x4, PUSH1 value, PUSH1 0 x2, CALL.
  auto call = [](uint8_t value) {
    std::vector<uint8_t> c;
    for (int i = 0; i < 4; ++i) c.insert(c.end(), {PUSH1, 0});
    c.insert(c.end(), {PUSH1, value, PUSH1, 0, PUSH1, 0, CALL});
    return c;
  };
  EXPECT_EQ(RunCode({SSTORE}, 100, table, true)->result.err.message(), "evm: write protection");
  EXPECT_FALSE(RunCode({SSTORE}, 100, table, false)->result.err);
  EXPECT_FALSE(RunCode(call(0), 100, table, true)->result.err);
  EXPECT_EQ(RunCode(call(1), 100, table, true)->result.err.message(), "evm: write protection");
  EXPECT_FALSE(RunCode(call(1), 100, table, false)->result.err);
}

// One frame of 1000 gas on an interpreter with the probe table.
struct ProbeFrame {
  EVM evm{&params::TestChainConfig()};
  EVMInterpreter in{&evm,
                    [] {
                      Config cfg;
                      cfg.JumpTable = ProbeTable();
                      return cfg;
                    }(),
                    params::CorvexGasTable};
  AccountRef caller{common::HexToAddress("0x1000")}, self{common::HexToAddress("0x2000")};
  std::unique_ptr<Contract> contract = Contract::NewContract(&caller, &self, Word(), Word(), 1000);
};

TEST(Interpreter, NestedRunsKeepTheOuterReadOnlyFlagDepthAndPool) {
  ProbeFrame f;
  auto& in = f.in;
  auto& evm = f.evm;
  auto& contract = f.contract;
  contract->SetCallCode(nullptr, common::Hash(), {0xef, 0xee});

  auto r = in.Run(*contract, {}, true);
  ASSERT_FALSE(r.err) << r.err.message();
  // The probe ran last in the outer frame, after the nested run returned.
  EXPECT_TRUE(Probe::readOnly);
  EXPECT_EQ(Probe::depth, 1);
  EXPECT_TRUE(Probe::hasPool);
  // Afterwards everything is back as before.
  EXPECT_FALSE(in.readOnly);
  EXPECT_EQ(evm.depth, 0);
  EXPECT_EQ(in.intPool, nullptr);

  // Inside the nested frame: depth 2, the outer flag still set.
  contract->SetCallCode(nullptr, common::Hash(), {0xef});
  Probe::depth = 0;
  r = in.Run(*contract, {}, true);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(Probe::depth, 2);
  EXPECT_TRUE(Probe::readOnly);
}

TEST(Interpreter, RevertKeepsItsDataAndReturnData) {
  ProbeFrame f;
  auto& in = f.in;
  auto& evm = f.evm;
  auto& contract = f.contract;
  contract->SetCallCode(nullptr, common::Hash(), {REVERT});
  auto r = in.Run(*contract, Hex("0102"), false);
  EXPECT_EQ(r.err.message(), "evm: execution reverted");
  EXPECT_TRUE(r.err.Is(errExecutionReverted));
  EXPECT_EQ(r.data, Hex("dead"));
  EXPECT_EQ(in.returnData, Hex("dead"));
  EXPECT_EQ(contract->Input, Hex("0102"));
  // The next run starts with empty return data.
  contract->SetCallCode(nullptr, common::Hash(), {STOP});
  in.Run(*contract, {}, false);
  EXPECT_TRUE(in.returnData.empty());
}

TEST(Interpreter, AbortEndsBeforeTheNextInstruction) {
  EVM evm(&params::TestChainConfig());
  Config cfg;
  cfg.JumpTable = newConstantinopleInstructionSet();
  EVMInterpreter in(&evm, std::move(cfg), params::CorvexGasTable);
  AccountRef caller(common::HexToAddress("0x1000")), self(common::HexToAddress("0x2000"));
  auto contract = Contract::NewContract(&caller, &self, Word(), Word(), 1000);
  contract->SetCallCode(nullptr, common::Hash(), Hex("5b600056"));  // an endless loop
  evm.Cancel();
  auto r = in.Run(*contract, {}, false);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.data.empty());
  EXPECT_EQ(contract->Gas, 1000u);
  EXPECT_EQ(evm.depth, 0);
}

TEST(Interpreter, TracerSeesEachStepAndTheFailureOnce) {
  // Out of gas at the third step: that step was never reported, so it comes as a state
  // with the error.
  auto out = RunCode(Hex("600160020160ff"), 8);
  ASSERT_EQ(out->result.err.message(), "out of gas");
  ASSERT_EQ(out->tracer.states.size(), 3u);
  const auto& last = out->tracer.states.back();
  EXPECT_EQ(last.pc, 4u);
  EXPECT_EQ(last.op, ADD);
  EXPECT_EQ(last.gas, 2u);
  EXPECT_EQ(last.cost, 3u);  // ADD's own cost: computed, though not paid
  EXPECT_EQ(last.err, "out of gas");
  EXPECT_EQ(last.depth, 1);
  EXPECT_TRUE(out->tracer.faults.empty());

  // A dynamic cost the contract cannot pay is the last cost computed, not the cost of the
  // step before: MSTORE at 0xffff costs 3 plus the fee for 2049 words of memory,
  // 3 * 2049 + 2049^2 / 512 = 14347.
  out = RunCode(Hex("600061ffff52"), 10);
  ASSERT_EQ(out->result.err.message(), "out of gas");
  ASSERT_EQ(out->tracer.states.size(), 3u);
  EXPECT_EQ(out->tracer.states.back().op, MSTORE);
  EXPECT_EQ(out->tracer.states.back().gas, 4u);
  EXPECT_EQ(out->tracer.states.back().cost, 14350u);
  EXPECT_EQ(out->tracer.states.back().err, "out of gas");

  // A failing jump was reported before it executed: the failure comes as a fault.
  out = RunCode(Hex("606456"), 100);
  ASSERT_EQ(out->tracer.states.size(), 2u);
  ASSERT_EQ(out->tracer.faults.size(), 1u);
  EXPECT_EQ(out->tracer.faults[0].op, JUMP);
  EXPECT_EQ(out->tracer.faults[0].pc, 2u);
  EXPECT_EQ(out->tracer.faults[0].gas, 97u);
  EXPECT_EQ(out->tracer.faults[0].cost, 8u);
  EXPECT_EQ(out->tracer.faults[0].err, "invalid jump destination (STOP) 100");

  // Nothing charged yet: cost 0.
  out = RunCode({POP}, 100);
  ASSERT_EQ(out->tracer.states.size(), 1u);
  EXPECT_EQ(out->tracer.states[0].cost, 0u);
  EXPECT_EQ(out->tracer.states[0].err, "stack underflow (0 <=> 1)");
}

}  // namespace
}  // namespace corvex::vm
