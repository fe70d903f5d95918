// The dynamic gas functions: the memory fee, the net-metered SSTORE of EIP-1283, the call
// family with the 63/64 rule, LOG, the copies and SELFDESTRUCT.

#include "chain/vm/gas.h"

#include <gtest/gtest.h>

#include "chain/common/hex.h"
#include "chain/vm/state_test_util.h"
#include "chain/vm/vm_test_util.h"

namespace corvex::vm {
namespace {

using testutil::kSelf;
using testutil::MemoryStateDB;

TEST(MemoryGas, QuadraticFeeOnTheWordsAdded) {
  Memory m;
  EXPECT_EQ(*memoryGasCost(m, 0), 0u);
  EXPECT_EQ(*memoryGasCost(m, 32), 3u);
  m.Resize(32);
  EXPECT_EQ(*memoryGasCost(m, 32), 0u);  // no growth: no fee, total unchanged
  EXPECT_EQ(m.lastGasCost, 3u);
  Memory n;
  EXPECT_EQ(*memoryGasCost(n, 1024), 98u);  // 32 words: 96 + 1024 / 512
  n.Resize(1024);
  EXPECT_EQ(*memoryGasCost(n, 2048), 102u);  // 64 words: 192 + 8 - 98
  Memory big;
  EXPECT_EQ(*memoryGasCost(big, 0xffffffffe0), 2305843112158691325u);
  Memory over;
  auto r = memoryGasCost(over, 0xffffffffe0 + 32);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "gas uint64 overflow");
  EXPECT_EQ(over.lastGasCost, 0u);
}

// The seventeen cases of EIP-1283: code, gas used, refund, the slot's original value.
TEST(SStoreGas, NetMeteringTable) {
  struct Case {
    const char* code;
    uint64_t used, refund;
    uint8_t original;
  } cases[] = {
      {"60006000556000600055", 412, 0, 0},
      {"60006000556001600055", 20212, 0, 0},
      {"60016000556000600055", 20212, 19800, 0},
      {"60016000556002600055", 20212, 0, 0},
      {"60016000556001600055", 20212, 0, 0},
      {"60006000556000600055", 5212, 15000, 1},
      {"60006000556001600055", 5212, 4800, 1},
      {"60006000556002600055", 5212, 0, 1},
      {"60026000556000600055", 5212, 15000, 1},
      {"60026000556003600055", 5212, 0, 1},
      {"60026000556001600055", 5212, 4800, 1},
      {"60026000556002600055", 5212, 0, 1},
      {"60016000556000600055", 5212, 15000, 1},
      {"60016000556002600055", 5212, 0, 1},
      {"60016000556001600055", 412, 0, 1},
      {"600160005560006000556001600055", 40218, 19800, 0},
      {"600060005560016000556000600055", 10218, 19800, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " original " + std::to_string(c.original));
    MemoryStateDB db;
    auto& acc = db.accounts[kSelf];
    acc.nonce = 1;
    if (c.original != 0) {
      common::Hash v;
      v[31] = c.original;
      acc.storage[common::Hash()] = v;
    }
    db.Commit();
    const uint64_t gas = 100000;
    auto out = testutil::RunCode(common::FromHex(c.code), gas, newConstantinopleInstructionSet(),
                                 false, &db);
    ASSERT_FALSE(out->result.err) << out->result.err.message();
    EXPECT_EQ(gas - out->gasLeft, c.used);
    EXPECT_EQ(db.refund, c.refund);
  }
}

struct GasFixture {
  MemoryStateDB db;
  EVM evm{&params::TestChainConfig(), &db};
  AccountRef caller{testutil::kCaller}, self{kSelf};
  std::unique_ptr<Contract> contract = Contract::NewContract(&caller, &self, Word(), Word(), 0);
  Memory mem;
  Stack stack;
  // Pushes the operands so that the first one ends on top.
  void Operands(std::initializer_list<Word> top_first) {
    std::vector<Word> v(top_first);
    for (auto it = v.rbegin(); it != v.rend(); ++it) stack.push(*it);
  }
};

TEST(CallGas, SixtyThreeSixtyFourthsAndTheNewAccountCharge) {
  const auto& t = params::CorvexGasTable;
  const Word huge = uint256::Shl(Word(1), 70);
  EXPECT_EQ(*callGas(t, 64000 + 700, 700, huge), 63000u);
  EXPECT_EQ(*callGas(t, 64000 + 700, 700, Word(5000)), 5000u);
  EXPECT_EQ(*callGas(t, 64000 + 700, 700, Word(63001)), 63000u);
  params::GasTable old = t;
  old.CreateBySuicide = 0;  // without the rule a request beyond 64 bits overflows
  EXPECT_EQ(callGas(old, 100, 0, huge).error().message(), "gas uint64 overflow");
  EXPECT_EQ(*callGas(old, 100, 0, Word(5000)), 5000u);

  // CALL(gas 1000, to, value, in 0/0, out 0/32): memory fee 3 for the output word.
  const common::Address empty = common::HexToAddress("0xdead");
  for (uint64_t value : {1, 0}) {
    SCOPED_TRACE("value " + std::to_string(value));
    GasFixture f;
    f.contract->Gas = 1'000'000;
    f.Operands(
        {Word(1000), Word::FromBytes(empty), Word(value), Word(0), Word(0), Word(0), Word(32)});
    auto g = gasCall(t, f.evm, *f.contract, f.stack, f.mem, 32);
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(*g, (value ? 700 + 25000 + 9000 : 700) + 3 + 1000u);
    EXPECT_EQ(f.evm.callGasTemp, 1000u);
  }
  // CALLCODE never pays for a new account; DELEGATECALL and STATICCALL pay only the base.
  GasFixture f;
  f.contract->Gas = 1'000'000;
  f.Operands({Word(1000), Word::FromBytes(empty), Word(1), Word(0), Word(0), Word(0), Word(0)});
  EXPECT_EQ(*gasCallCode(t, f.evm, *f.contract, f.stack, f.mem, 0), 700 + 9000 + 1000u);
  EXPECT_EQ(*gasDelegateCall(t, f.evm, *f.contract, f.stack, f.mem, 0), 700 + 1000u);
  EXPECT_EQ(*gasStaticCall(t, f.evm, *f.contract, f.stack, f.mem, 0), 700 + 1000u);
  // Asking for more than is left hands on all but a 64th of what remains.
  f.contract->Gas = 700 + 6400;
  f.stack.Back(0) = Word(10000);
  EXPECT_EQ(*gasStaticCall(t, f.evm, *f.contract, f.stack, f.mem, 0), 700 + 6300u);
  EXPECT_EQ(f.evm.callGasTemp, 6300u);
}

TEST(DynamicGas, LogCopiesAndSelfDestruct) {
  const auto& t = params::CorvexGasTable;
  {
    GasFixture f;
    f.mem.Resize(32);
    f.mem.lastGasCost = 3;
    f.Operands({Word(0), Word(10), Word(1), Word(2)});  // LOG2 of 10 bytes at 0
    EXPECT_EQ(*makeGasLog(2)(t, f.evm, *f.contract, f.stack, f.mem, 32), 1205u);
    f.stack.Back(1) = uint256::Shl(Word(1), 64);  // a size beyond 64 bits
    EXPECT_FALSE(makeGasLog(2)(t, f.evm, *f.contract, f.stack, f.mem, 32));
  }
  {
    GasFixture f;
    f.Operands({Word(0), Word(0), Word(33)});  // CALLDATACOPY of 33 bytes: two words
    EXPECT_EQ(*gasCallDataCopy(t, f.evm, *f.contract, f.stack, f.mem, 64), 6 + 3 + 6u);
    f.stack.Back(2) = Word::Max();
    EXPECT_EQ(gasCodeCopy(t, f.evm, *f.contract, f.stack, f.mem, 64).error().message(),
              "gas uint64 overflow");
  }
  {
    GasFixture f;
    f.Operands({Word(0), Word(0), Word(0), Word(33)});  // EXTCODECOPY of 33 bytes
    EXPECT_EQ(*gasExtCodeCopy(t, f.evm, *f.contract, f.stack, f.mem, 0), 700 + 6u);
  }
  {
    GasFixture f;
    f.Operands({Word(0), Word(0), Word(33)});  // CREATE2 hashing 33 bytes of init code
    EXPECT_EQ(*gasCreate2(t, f.evm, *f.contract, f.stack, f.mem, 64), 6 + 32000 + 12u);
    EXPECT_EQ(*gasCreate(t, f.evm, *f.contract, f.stack, f.mem, 64), 32000u);  // memory paid
  }
  {
    GasFixture f;
    const Word beneficiary = Word::FromBytes(common::HexToAddress("0xbeef"));
    f.Operands({beneficiary});
    EXPECT_EQ(*gasSuicide(t, f.evm, *f.contract, f.stack, f.mem, 0), 5000u);  // no balance
    EXPECT_EQ(f.db.refund, 24000u);
    f.db.accounts[kSelf].balance = 1;
    f.db.accounts[kSelf].suicided = true;
    EXPECT_EQ(*gasSuicide(t, f.evm, *f.contract, f.stack, f.mem, 0), 30000u);
    EXPECT_EQ(f.db.refund, 24000u);  // the refund comes only once
  }
}

}  // namespace
}  // namespace corvex::vm
