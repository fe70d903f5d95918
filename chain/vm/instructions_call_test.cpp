// The call and creation instructions, run by contract code through the EVM over the
// in-memory state.

#include <gtest/gtest.h>

#include "chain/common/hex.h"
#include "chain/crypto/keys/keys.h"
#include "chain/crypto/sha3/sha3.h"
#include "chain/vm/evm.h"
#include "chain/vm/params/protocol.h"
#include "chain/vm/state_test_util.h"
#include "chain/vm/variant_test_util.h"
#include "chain/vm/vm_test_util.h"

namespace corvex::vm {
namespace {

using common::HexToAddress;
using testutil::kCaller;

std::vector<uint8_t> CallHex(const std::string& h) { return common::FromHex(h); }
std::string ToHexString(std::span<const uint8_t> b) { return common::Bytes2Hex(b); }

const common::Address kCallA = HexToAddress("0xaaaa");
const common::Address kCallB = HexToAddress("0xbbbb");

struct CallMachine {
  explicit CallMachine(MachineVariant v = MachineVariant::ChainNode)
      : evm(&params::TestChainConfig(), &db, {}, testutil::VariantConfig(v)) {
    db.UseVariant(v);
  }
  testutil::MemoryStateDB db;
  EVM evm;
  AccountRef caller{kCaller};
  CallResult Run(const std::string& codeA, uint64_t gas = 200000) {
    db.accounts[kCallA].code = CallHex(codeA);
    return evm.Call(caller, kCallA, {}, gas, 0, 0);
  }
};

std::string Word32(const std::string& tailHex) {
  return std::string(64 - tailHex.size(), '0') + tailHex;
}

// The call and creation instructions are the same in both builds of the machine; the
// relay node's older one hands them its single value.
class CallInstructions : public testing::TestWithParam<MachineVariant> {};
INSTANTIATE_TEST_SUITE_P(Variants, CallInstructions, testing::ValuesIn(testutil::kVariants),
                         testutil::VariantName);
class CreateInstructions : public testing::TestWithParam<MachineVariant> {};
INSTANTIATE_TEST_SUITE_P(Variants, CreateInstructions, testing::ValuesIn(testutil::kVariants),
                         testutil::VariantName);

TEST_P(CallInstructions, OutputAreaResultAndReturnData) {
  struct Case {
    const char* name;
    const char* callee;
    const char* r;  // the output area's size
    std::string mem0, result, returnDataSize;
  } cases[] = {
      {"revert copies its data",
       "61dead600052"
       "6002601efd",
       "01", "de" + std::string(62, 'f'), "0", "2"},
      {"other failure leaves memory", "fe", "01", std::string(64, 'f'), "0", "0"},
      {"area smaller than the output",
       "61dead600052"
       "6002601ef3",
       "01", "de" + std::string(62, 'f'), "1", "2"},
      {"area larger than the output",
       "61dead600052"
       "6002601ef3",
       "03", "dead" + std::string(60, 'f'), "1", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallMachine m(GetParam());
    m.db.accounts[kCallB].code = CallHex(c.callee);
    // mem[0..31] = ff..ff; CALL(GAS, B, 0, no input, out 0..r); result -> 64;
    // RETURNDATASIZE -> 32; return 96 bytes.
    const std::string code = "7f" + std::string(64, 'f') + "600052" + "60" + c.r +
                             "6000600060006000"
                             "61bbbb"
                             "5a"
                             "f1"
                             "604052"
                             "3d602052"
                             "60606000f3";
    auto r = m.Run(code);
    ASSERT_FALSE(r.err) << "the calling frame does not fail: " << r.err.message();
    ASSERT_EQ(r.ret.size(), 96u);
    EXPECT_EQ(ToHexString(std::span(r.ret).subspan(0, 32)), c.mem0);
    EXPECT_EQ(ToHexString(std::span(r.ret).subspan(32, 32)), Word32(c.returnDataSize));
    EXPECT_EQ(ToHexString(std::span(r.ret).subspan(64, 32)), Word32(c.result));
  }
}

TEST_P(CallInstructions, StipendOnlyWithValue) {
  for (int value : {0, 1}) {
    SCOPED_TRACE(value);
    CallMachine m(GetParam());
    m.db.accounts[kCallA].balance = 1;
    m.db.accounts[kCallB].code =
        CallHex("5a600052"
            "60206000f3");  // returns GAS as it starts
    // CALL(1000, B, value, no input, out 0..32); return the output.
    const std::string code = std::string("6020600060006000") + "600" + std::to_string(value) +
                             "61bbbb"
                             "6103e8"
                             "f1"
                             "50"
                             "60206000f3";
    auto r = m.Run(code);
    ASSERT_FALSE(r.err) << r.err.message();
    const uint64_t handed = value ? 1000 + 2300 : 1000;
    EXPECT_EQ(Word::FromBytes(r.ret).Uint64(), handed - 2);
  }
}

TEST_P(CallInstructions, StaticCalleeCannotWrite) {
  CallMachine m(GetParam());
  m.db.accounts[kCallB].code =
      CallHex("6001600055"
          "00");  // SSTORE
  // STATICCALL(GAS, B) -> slot 0 of A.
  auto r = m.Run(
      "6000600060006000"
      "61bbbb"
      "5a"
      "fa"
      "600055"
      "00");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(m.db.accounts[kCallA].storage[ToHash(Word(0))], common::Hash()) << "STATICCALL pushed 0";
  EXPECT_TRUE(m.db.accounts[kCallB].storage.empty());
}

TEST_P(CreateInstructions, AllButOne64thAndTheRevertData) {
  CallMachine m(GetParam());
  // The init code reverts with the GAS it sees at its start.
  // PUSH9 init; PUSH1 0; MSTORE; CREATE(0, 23, 9); POP; PUSH1 32 PUSH1 0 PUSH1 0
  // RETURNDATACOPY; return 32 bytes.
  const std::string code =
      "68"
      "5a600052"
      "60206000fd"
      "600052"
      "6009"
      "6017"
      "6000"
      "f0"
      "50"
      "602060006000"
      "3e"
      "60206000f3";
  // 21 gas before CREATE, then its 32000: 640 remain when it executes.
  auto r = m.Run(code, 21 + 32000 + 640);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(Word::FromBytes(r.ret).Uint64(), 630u - 2) << "handed on 630 of 640";
  // The init code used 17; the frame kept 10, got 613 back, then spent 23.
  EXPECT_EQ(r.leftOverGas, 10 + 613 - 23u);
}

TEST_P(CreateInstructions, PushTheAddressAndClearReturnData) {
  const std::string init =
      "6001600053"
      "60016000f3";  // deploys the one byte 0x01
  std::vector<uint8_t> initBytes = CallHex(init);
  common::Hash initHash;
  crypto::Keccak256Digest(initBytes, initHash.data());
  struct Case {
    const char* name;
    std::string op;  // operands pushed before v, p, n and the opcode
    common::Address want;
  } cases[] = {
      {"CREATE",
       "600a6016"
       "6000"
       "f0",
       crypto::CreateAddress(kCallA, 0)},
      {"CREATE2",
       "6007"
       "600a6016"
       "6000"
       "f5",
       crypto::CreateAddress2(kCallA, ToHash(Word(7)), initHash)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallMachine m(GetParam());
    // init -> mem[22..31]; the opcode; result -> 0; RETURNDATASIZE -> 32; return 64.
    auto r = m.Run("69" + init + "600052" + c.op +
                   "600052"
                   "3d602052"
                   "60406000f3");
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(ToHexString(std::span(r.ret).subspan(0, 32)),
              ToHexString(Word::FromBytes(c.want).Bytes32()));
    EXPECT_EQ(Word::FromBytes(std::span(r.ret).subspan(32, 32)), Word());
    EXPECT_EQ(m.db.GetCode(c.want), CallHex("01"));
    EXPECT_EQ(m.db.GetNonce(kCallA), 1u);
  }
  {
    SCOPED_TRACE("code storage out of gas pushes 0 like any failure");
    CallMachine m(GetParam());
    // init returning 200 zero bytes, with too little gas to store them.
    auto r = m.Run(
        "65"
        "6100c86000f3"
        "600052"
        "6006"
        "601a"
        "6000"
        "f0"
        "600052"
        "60206000f3",
        60000);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(Word::FromBytes(r.ret), Word());
  }
}

}  // namespace
}  // namespace corvex::vm
