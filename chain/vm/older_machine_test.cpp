// The relay node's older build of the machine (MachineVariant::Relay): one precompile set
// at its first prices, one value per call and creation, and a fixed code-size limit. Each
// state here stands at a height above all of the chain node's switches and fails the test
// if the machine asks for it, so every result shows the older rules hold at any height.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/common/hex.h"
#include "chain/crypto/keys/keys.h"
#include "chain/vm/evm.h"
#include "chain/vm/precompiled.h"
#include "chain/vm/precompiled_eth.h"
#include "chain/vm/precompiled_test_util.h"
#include "chain/vm/state_test_util.h"
#include "chain/vm/variant_test_util.h"
#include "chain/vm/vm_test_util.h"

namespace corvex::vm {
namespace {

using common::HexToAddress;
using testutil::kCaller;
using testutil::MemoryStateDB;
using testutil::PrecompileAddress;

constexpr uint64_t kAboveEverySwitch = HeightLargerContracts + 1000;
static_assert(kAboveEverySwitch > HeightCheaperBn256 &&
              kAboveEverySwitch > HeightStakingPrecompiles);

const common::Address kA = HexToAddress("0xaaaa");
const common::Address kB = HexToAddress("0xbbbb");

struct Machine {
  explicit Machine(MachineVariant v = MachineVariant::Relay, uint64_t height = kAboveEverySwitch)
      : evm(&params::TestChainConfig(), &db, {}, testutil::VariantConfig(v)) {
    db.height = height;
    db.UseVariant(v);
  }
  MemoryStateDB db;
  EVM evm;
  AccountRef caller{kCaller};
};

TEST(RelayMachine, FirstPrecompileSetAtItsFirstPrices) {
  struct Case {
    uint8_t number;
    std::vector<uint8_t> input;
    uint64_t gas;  // 0: whatever the chain node's machine charges below its switches
  } cases[] = {
      {0x01, std::vector<uint8_t>(128, 0), 0},
      {0x02, {'a', 'b', 'c'}, 0},
      {0x03, {'a', 'b', 'c'}, 0},
      {0x04, {1, 2, 3}, 0},
      {0x05,
       common::FromHex("0000000000000000000000000000000000000000000000000000000000000001"
                       "0000000000000000000000000000000000000000000000000000000000000001"
                       "0000000000000000000000000000000000000000000000000000000000000001"
                       "030205"),
       0},
      {0x06, std::vector<uint8_t>(128, 0), 500},
      {0x07, std::vector<uint8_t>(96, 0), 40000},
      {0x08, std::vector<uint8_t>(384, 0), 260000},  // two pairs: 100000 + 2 x 80000
      {0x08, std::vector<uint8_t>(192 * 3, 0), 340000},
      {0xc9, testutil::Word32(mpz_class(0x1000)), 0},
      {0xca, testutil::Word32(mpz_class(0x1000)), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("precompile {:#04x}", c.number));
    auto relay = testutil::CallPrecompileAt(kAboveEverySwitch, c.number, c.input, 1'000'000,
                                            MachineVariant::Relay);
    auto first = testutil::CallPrecompileAt(0, c.number, c.input, 1'000'000);
    EXPECT_EQ(relay.err, first.err);
    EXPECT_EQ(relay.out, first.out);
    EXPECT_EQ(relay.gasUsed, first.gasUsed);
    if (c.gas != 0) EXPECT_EQ(relay.gasUsed, c.gas);
    // Too little gas: out of gas, all of it taken, as in every frame that fails.
    if (relay.gasUsed > 0) {
      auto starved = testutil::CallPrecompileAt(kAboveEverySwitch, c.number, c.input,
                                                relay.gasUsed - 1, MachineVariant::Relay);
      EXPECT_EQ(starved.err, "out of gas");
    }
  }
}

TEST(RelayMachine, AddressesBeyondTheSetAreOrdinaryAccounts) {
  for (uint8_t number : {0xcb, 0xcc, 0xcd, 0xce, 0xcf}) {
    SCOPED_TRACE(fmt::format("address {:#04x}", number));
    const common::Address at = PrecompileAddress(number);
    {
      SCOPED_TRACE("no value: nothing is created and all the gas comes back");
      Machine m;
      const std::vector<uint8_t> input = {1, 2};
      auto r = m.evm.Call(m.caller, at, input, 30000, 0);
      EXPECT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(r.leftOverGas, 30000u);
      EXPECT_TRUE(r.ret.empty());
      EXPECT_FALSE(m.db.Exist(at));
    }
    {
      SCOPED_TRACE("a value creates the account and moves the Zolt amount");
      Machine m;
      m.db.accounts[kCaller].balance = 10;
      m.db.accounts[kCaller].corvex = 10;
      auto r = m.evm.Call(m.caller, at, {}, 30000, 3, 4);
      EXPECT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(r.leftOverGas, 30000u);
      EXPECT_EQ(m.db.accounts[at].balance, 3);
      EXPECT_EQ(m.db.accounts[kCaller].balance, 7);
      EXPECT_EQ(m.db.accounts[kCaller].corvex, 10) << "the Corvex amount is dropped";
      EXPECT_EQ(m.db.accounts[at].corvex, 0);
    }
  }
  // The chain node's machine at the same height runs 0xcb as its Corvex transfer.
  EXPECT_NE(FindPrecompile(kAboveEverySwitch, PrecompileAddress(0xcb)), nullptr);
}

TEST(RelayMachine, OneValuePerCallAndCreation) {
  {
    SCOPED_TRACE("a Corvex amount is neither tested nor moved, nor seen by the frame");
    Machine m;
    m.db.accounts[kCaller].balance = 5;
    // Stores CALLVALUE in slot 0.
    m.db.accounts[kA].code = common::FromHex("3460005500");
    auto r = m.evm.Call(m.caller, kA, {}, 30000, 2, 9);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(m.db.accounts[kA].storage[ToHash(Word(0))], ToHash(Word(2)));
    EXPECT_EQ(m.db.accounts[kA].corvex, 0);
    r = m.evm.CallCode(m.caller, kA, {}, 30000, 1, 9);
    EXPECT_FALSE(r.err) << r.err.message();
  }
  {
    SCOPED_TRACE("the new account starts afresh: an earlier balance there is not kept");
    for (MachineVariant v : testutil::kVariants) {
      Machine m(v, HeightCorvexInContracts);
      m.db.accounts[kCaller].balance = 10;
      const common::Address at = crypto::CreateAddress(kCaller, 0);
      m.db.accounts[at].balance = 9;
      auto r = m.evm.Create(m.caller, common::FromHex("00"), 100000, 4);
      ASSERT_FALSE(r.err) << r.err.message();
      ASSERT_EQ(r.address, at);
      EXPECT_EQ(m.db.accounts[at].balance, v == MachineVariant::Relay ? 4 : 13);
    }
  }
  {
    SCOPED_TRACE("CALL with 1 hands on the gas plus the stipend and a frame value of 1");
    Machine m;
    m.db.accounts[kA].balance = 1;
    // B: GAS to bytes 32..64, CALLVALUE to bytes 0..32, return both.
    m.db.accounts[kB].code = common::FromHex(
        "5a602052"
        "34600052"
        "60406000f3");
    // A: CALL(1000, B, 1, no input, out 0..64); return the output.
    m.db.accounts[kA].code = common::FromHex(
        "6040600060006000"
        "6001"
        "61bbbb"
        "6103e8"
        "f1"
        "50"
        "60406000f3");
    auto r = m.evm.Call(m.caller, kA, {}, 200000, 0);
    ASSERT_FALSE(r.err) << r.err.message();
    ASSERT_EQ(r.ret.size(), 64u);
    EXPECT_EQ(Word::FromBytes(std::span(r.ret).first(32)).Uint64(), 1u);
    EXPECT_EQ(Word::FromBytes(std::span(r.ret).subspan(32)).Uint64(), 1000u + 2300u - 2u);
  }
}

TEST(RelayMachine, CodeSizeLimitIsFixed) {
  // Returns n zero bytes as the new code: PUSH3 n PUSH1 0 RETURN.
  auto zeros = [](uint32_t n) {
    return std::vector<uint8_t>{0x62, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 0x60, 0x00,
                                0xf3};
  };
  for (uint32_t size : {24576u, 24577u, 49152u}) {
    SCOPED_TRACE(size);
    Machine m;
    auto r = m.evm.Create2(m.caller, zeros(size), 20'000'000, 0, 7);
    if (size <= 24576) {
      EXPECT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(m.db.GetCodeSize(r.address), static_cast<int>(size));
    } else {
      EXPECT_EQ(r.err.message(), "evm: max code size exceeded");
      EXPECT_EQ(r.leftOverGas, 0u);
      EXPECT_FALSE(m.db.Exist(r.address));
    }
  }
}

}  // namespace
}  // namespace corvex::vm
