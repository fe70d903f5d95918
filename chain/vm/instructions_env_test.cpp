// Environment, block, storage, memory, flow and log instructions over a small in-memory
// state: what each pushes, copies or records, and the ones that always fail.

#include <gtest/gtest.h>

#include "chain/common/hex.h"
#include "chain/vm/state_test_util.h"
#include "chain/vm/vm_test_util.h"

namespace corvex::vm {
namespace {

using testutil::kCaller;
using testutil::kSelf;
using testutil::MemoryStateDB;
using testutil::Push;
using testutil::RunCode;

std::vector<uint8_t> EnvHex(const char* h) { return common::FromHex(h); }
Word W(const char* h) { return Word::FromBytes(common::FromHex(h)); }

struct Env {
  MemoryStateDB db;
  Context ctx;
  Env() {
    ctx.Origin = common::HexToAddress("0x0abc");
    ctx.GasPrice = 7;
    ctx.GasLimit = 8000000;
    ctx.BlockNumber = 12;
    ctx.Time = 1600000000;
    auto& self = db.accounts[kSelf];
    self.balance = 555;
    self.code = {0x01, 0x02, 0x03};
    auto& other = db.accounts[common::HexToAddress("0x0b0b")];
    other.balance = 9;
    other.code = EnvHex("6001600201");
  }
  std::unique_ptr<testutil::Outcome> Run(const std::vector<uint8_t>& code,
                                         std::vector<uint8_t> input = {}, bool readOnly = false,
                                         const params::ChainConfig* config = nullptr) {
    return RunCode(code, 1'000'000, newConstantinopleInstructionSet(), readOnly, &db, ctx,
                   std::move(input), config);
  }
};

TEST(EnvInstructions, ContextContractAndState) {
  Env e;
  // ADDRESS CALLER ORIGIN CALLVALUE GASPRICE GASLIMIT NUMBER TIMESTAMP CHAINID CODESIZE
  // CALLDATASIZE SELFBALANCE, BALANCE of self, BALANCE / EXTCODESIZE / EXTCODEHASH of 0x0b0b
  auto out = e.Run(EnvHex("30333234"
                       "3a454342"
                       "46"
                       "38"
                       "36"
                       "47"
                       "30"
                       "31"
                       "610b0b31"
                       "610b0b3b"
                       "610b0b3f"),
                   EnvHex("aabbcc"));
  ASSERT_FALSE(out->result.err) << out->result.err.message();
  common::Hash codeHash = e.db.GetCodeHash(common::HexToAddress("0x0b0b"));
  const std::vector<Word> want = {Word::FromBytes(kSelf),
                                  Word::FromBytes(kCaller),
                                  Word(0x0abc),
                                  Word(0),
                                  Word(7),
                                  Word(8000000),
                                  Word(12),
                                  Word(1600000000),
                                  Word(1),
                                  Word(26),  // this code's own size
                                  Word(3),
                                  Word(555),
                                  Word(555),
                                  Word(9),
                                  Word(5),
                                  Word::FromBytes(codeHash)};
  EXPECT_EQ(out->stack, want);
}

TEST(EnvInstructions, ChainIdFollowsTheConfiguration) {
  Env e;
  params::ChainConfig cfg;
  cfg.ChainID = mpz_class("366");
  auto out = e.Run({CHAINID}, {}, false, &cfg);
  EXPECT_EQ(out->stack, std::vector<Word>{Word(366)});
  params::ChainConfig none;
  out = e.Run({CHAINID}, {}, false, &none);
  EXPECT_EQ(out->stack, std::vector<Word>{Word(0)});
}

TEST(EnvInstructions, CallDataLoadAndCopies) {
  Env e;
  const auto input = EnvHex("0102030405");
  struct Case {
    const char* name;
    const char* code;
    std::vector<Word> stack;
  } cases[] = {
      {"load at the last byte",
       "600435",
       {W("0x0500000000000000000000000000000000000000000000000000000000000000")}},
      {"load at the end", "600535", {Word(0)}},
      {"load far beyond",
       "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff35",
       {Word(0)}},
      // CALLDATACOPY(m 0, i 3, n 4): 04 05 00 00 then MLOAD(0)
      {"copy past the end zero-fills",
       "6004600360003760005159",
       {W("0x0405000000000000000000000000000000000000000000000000000000000000"), Word(32)}},
      // n = 0 at a huge offset leaves memory empty
      {"copy of nothing", "6000600063ffffffff3759", {Word(0)}},
      // CODECOPY(m 0, i 0, n 2) of this code: 60 02
      {"code copy",
       "600260006000396000515959",
       {W("0x6002000000000000000000000000000000000000000000000000000000000000"), Word(32),
        Word(32)}},
      // EXTCODECOPY(0x0b0b, m 0, i 3, n 4): 02 01 00 00
      {"external code copy",
       "600460036000610b0b3c600051",
       {W("0x0201000000000000000000000000000000000000000000000000000000000000")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = e.Run(EnvHex(c.code), input);
    ASSERT_FALSE(out->result.err) << out->result.err.message();
    EXPECT_EQ(out->stack, c.stack);
  }
}

TEST(EnvInstructions, BlockInformationThatAlwaysFails) {
  Env e;
  EXPECT_EQ(e.Run(EnvHex("600140"))->result.err.message(), "opBlockhash not supported");
  EXPECT_EQ(e.Run({COINBASE})->result.err.message(), "opCoinbase not supported");
  EXPECT_EQ(e.Run({DIFFICULTY})->result.err.message(), "opDifficulty not supported");
}

TEST(EnvInstructions, PushesAtTheEndOfTheCode) {
  Env e;
  auto out = e.Run(EnvHex("61ab"));  // PUSH2 with one byte left
  ASSERT_FALSE(out->result.err);
  EXPECT_EQ(out->stack, std::vector<Word>{Word(0xab00)});
  out = e.Run(EnvHex("7f"));  // PUSH32 with nothing left: 0, and pc moves past the end
  EXPECT_EQ(out->stack, std::vector<Word>{Word(0)});
  EXPECT_EQ(out->tracer.states.back().pc, 33u);
}

TEST(EnvInstructions, MemoryStorageAndLogs) {
  Env e;
  // MSTORE8(0, 0x1234), MLOAD(0); SSTORE(5, 0x77), SLOAD(5)
  auto out = e.Run(EnvHex("6112346000536000516077600555600554"));
  ASSERT_FALSE(out->result.err) << out->result.err.message();
  EXPECT_EQ(out->stack, (std::vector<Word>{
                            W("0x3400000000000000000000000000000000000000000000000000000000000000"),
                            Word(0x77)}));
  common::Hash key;
  key[31] = 5;
  EXPECT_EQ(e.db.GetState(kSelf, key)[31], 0x77);

  // LOG2 of memory [0, 2) with topics pushed as 0xbb (deeper) then 0xaa: the topic that
  // lay directly under offset and size comes first.
  out =
      e.Run(EnvHex("61cafe600052"
                "60bb60aa6002601ea2"));
  ASSERT_FALSE(out->result.err) << out->result.err.message();
  ASSERT_EQ(e.db.logs.size(), 1u);
  const auto& log = e.db.logs[0];
  EXPECT_EQ(log.Address, kSelf);
  ASSERT_EQ(log.Topics.size(), 2u);
  EXPECT_EQ(log.Topics[0][31], 0xaa);
  EXPECT_EQ(log.Topics[1][31], 0xbb);
  EXPECT_EQ(std::vector<uint8_t>(log.Data.begin(), log.Data.end()), EnvHex("cafe"));
  // 2 pushes + MSTORE (3 + 3) + 4 pushes + LOG2 (375 + 750 + 16).
  EXPECT_EQ(1'000'000 - out->gasLeft, 6 + 6 + 12 + 375 + 750 + 16u);

  // State changes are refused in a read-only frame.
  EXPECT_EQ(e.Run(EnvHex("6001600055"), {}, true)->result.err.message(), "evm: write protection");
  EXPECT_EQ(e.Run(EnvHex("60006000a0"), {}, true)->result.err.message(), "evm: write protection");
}

// An instruction that leaves four bytes of return data, for RETURNDATACOPY.
ExecResult opFourBytes(uint64_t&, EVMInterpreter&, Contract&, Memory&, Stack&) {
  return {{1, 2, 3, 4}, {}};
}

TEST(EnvInstructions, ReturnDataCopyBounds) {
  JumpTable t = newConstantinopleInstructionSet();
  operation four;
  four.execute = opFourBytes;
  four.validateStack = makeStackFunc(0, 0);
  four.valid = four.returns = true;
  t[0xef] = four;
  struct Case {
    uint8_t i, n;
    bool ok;
  } cases[] = {{0, 4, true}, {1, 3, true}, {1, 4, false}, {4, 0, true}, {5, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("i " + std::to_string(c.i) + " n " + std::to_string(c.n));
    std::vector<uint8_t> code = {0xef, RETURNDATASIZE, PUSH1, c.n, PUSH1, c.i, PUSH1,
                                 0,    RETURNDATACOPY, PUSH1, 0,   MLOAD};
    auto out = RunCode(code, 100000, t);
    if (!c.ok) {
      EXPECT_EQ(out->result.err.message(), "evm: return data out of bounds");
      continue;
    }
    ASSERT_FALSE(out->result.err) << out->result.err.message();
    ASSERT_EQ(out->stack.size(), 2u);
    EXPECT_EQ(out->stack[0], Word(4));
    auto mem = out->stack[1].Bytes32();
    for (int k = 0; k < c.n; ++k) EXPECT_EQ(mem[k], c.i + k + 1);
  }
  // Beyond 64 bits the end is out of bounds as well.
  std::vector<uint8_t> code = {0xef, PUSH1, 1};
  Push(code, Word::Max());
  code.insert(code.end(), {PUSH1, 0, RETURNDATACOPY});
  EXPECT_EQ(RunCode(code, 100000, t)->result.err.message(), "evm: return data out of bounds");
}

}  // namespace
}  // namespace corvex::vm

namespace corvex::vm {
namespace {

TEST(HaltInstructions, ReturnRevertAndSelfDestruct) {
  Env e;
  // MSTORE(0, 0xcafe) then RETURN(30, 2).
  auto out =
      e.Run(EnvHex("61cafe600052"
                "6002601ef3"));
  ASSERT_FALSE(out->result.err) << out->result.err.message();
  EXPECT_EQ(out->result.data, EnvHex("cafe"));
  // RETURN and REVERT of nothing at an absurd offset: empty output, no memory.
  std::vector<uint8_t> empty = {PUSH1, 0};
  Push(empty, Word::Max());
  empty.push_back(RETURN);
  out = e.Run(empty);
  ASSERT_FALSE(out->result.err) << out->result.err.message();
  EXPECT_TRUE(out->result.data.empty());
  out =
      e.Run(EnvHex("61cafe600052"
                "6002601efd"));
  EXPECT_EQ(out->result.err.message(), "evm: execution reverted");
  EXPECT_EQ(out->result.data, EnvHex("cafe"));

  // SELFDESTRUCT to 0x0b0b: the Zolt balance moves, the Corvex balance stays.
  e.db.accounts[kSelf].corvex = 40;
  const auto beneficiary = common::HexToAddress("0x0b0b");
  out = e.Run(EnvHex("610b0bff"));
  ASSERT_FALSE(out->result.err) << out->result.err.message();
  EXPECT_EQ(e.db.accounts[beneficiary].balance, 9 + 555);
  EXPECT_EQ(e.db.accounts[beneficiary].corvex, 0);
  EXPECT_TRUE(e.db.accounts[kSelf].suicided);
  EXPECT_EQ(e.db.refund, 24000u);
  EXPECT_EQ(e.Run(EnvHex("610b0bff"), {}, true)->result.err.message(), "evm: write protection");
}

}  // namespace
}  // namespace corvex::vm
