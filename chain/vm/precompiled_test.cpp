/*
 * Tests which precompile set serves a block height, and the order in which RunPrecompiledContract
 * charges gas, refuses writes and runs a contract. An echoing contract takes the place of the real
 * ones, so price, output and caller can be compared exactly. The address set on the frame then
 * decides whether a read-only call is refused.
 */
#include "chain/vm/precompiled.h"

#include <gtest/gtest.h>

#include "chain/vm/errors.h"
#include "chain/vm/evm.h"
#include "chain/vm/params/protocol.h"
#include "chain/vm/state_test_util.h"

namespace corvex::vm {
namespace {

// Echoes its input for 10 gas per byte and records the caller it was given.
class Echo final : public PrecompiledContract {
 public:
  uint64_t RequiredGas(std::span<const uint8_t> input, uint64_t) const override {
    return 10 * input.size();
  }
  Expected<std::vector<uint8_t>> Run(EVM&, std::span<const uint8_t> input,
                                     const common::Address& caller, Contract&) const override {
    lastCaller = caller;
    return std::vector<uint8_t>(input.begin(), input.end());
  }
  // Mutable because Run is const and still has to record its caller.
  mutable common::Address lastCaller;
};

TEST(Precompiled, SetsFollowTheHeightAndRunChargesFirst) {
  // Sets are compared by address, one block before and exactly at each height: the new set starts
  // at the height itself.
  EXPECT_EQ(&getPrecompiledContracts(HeightCorvexInContracts - 1),
            &PrecompiledContractsByzantium());
  EXPECT_EQ(&getPrecompiledContracts(HeightCorvexInContracts),
            &PrecompiledContractsCorvexSupport());
  EXPECT_EQ(&getPrecompiledContracts(HeightStakingPrecompiles - 1),
            &PrecompiledContractsCorvexSupport());
  EXPECT_EQ(&getPrecompiledContracts(HeightStakingPrecompiles),
            &PrecompiledContractsWrappedCorvexSupport());

  testutil::MemoryStateDB db;
  EVM evm(&params::TestChainConfig(), &db);
  Echo echo;
  AccountRef caller(common::HexToAddress("0x1000"));
  AccountRef self(common::HexToAddress("0x2000"));
  const std::vector<uint8_t> input = {1, 2, 3};
  // Three input bytes cost 30 gas, so 100 leaves 70, and 29 is one short.
  struct Case {
    const char* address;
    uint64_t gas;
    bool readOnly;
    const char* err;
    uint64_t gasLeft;
  } cases[] = {
      {"0x04", 100, false, "", 70},
      {"0x04", 29, false, "out of gas", 29},  // the frame's gas is left for its caller to take
      {"0x04", 100, true, "", 70},
      {"0xcb", 100, true, "evm: write protection", 70},  // charged before the refusal
      {"0xcf", 100, false, "", 70},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.address << " gas " << c.gas << " ro " << c.readOnly);
    const common::Address at = common::HexToAddress(c.address);
    auto contract = Contract::NewContract(&caller, &self, Word(), Word(), c.gas);
    // The same echo runs in each case, so this address alone separates 0x04 from 0xcb when both
    // are read-only.
    contract->SetCallCode(&at, common::Hash(), {});
    auto r = RunPrecompiledContract(evm, echo, input, *contract, c.readOnly);
    EXPECT_EQ(r.err.message(), c.err);
    EXPECT_EQ(contract->Gas, c.gasLeft);
    if (!r.err) {
      EXPECT_EQ(r.data, input);
      // The contract must see the frame's caller, 0x1000, and not the frame's own address, 0x2000.
      EXPECT_EQ(echo.lastCaller, caller.Address());
    }
  }
}

}  // namespace
}  // namespace corvex::vm
