/*
 * Tests the machine through its public calls and creations, running short hand-assembled bytecode
 * over an in-memory state and then checking the returned error, gas and data against the accounts
 * left behind. Tests of the EVMBoth suite run for both machine variants at height 0, while the
 * plain tests use the chain node's machine and cover the height switches and the interpreter slot.
 * Machine bundles a state, an EVM and a caller; a test prepares accounts directly in the state
 * first and then makes its calls. Several tests also set the depth by hand to reach a limit
 * without nesting.
 */
#include "chain/vm/evm.h"

#include <gtest/gtest.h>

#include "chain/common/hex.h"
#include "chain/crypto/keys/keys.h"
#include "chain/log/logger.h"
#include "chain/vm/errors.h"
#include "chain/vm/params/protocol.h"
#include "chain/vm/precompiled.h"
#include "chain/vm/state_test_util.h"
#include "chain/vm/variant_test_util.h"
#include "chain/vm/vm_test_util.h"

namespace corvex::vm {
namespace {

using common::HexToAddress;
using testutil::kCaller;
using testutil::MemoryStateDB;

std::vector<uint8_t> Hex(const char* h) { return common::FromHex(h); }

// These addresses fit in two bytes, so bytecode can name them with a PUSH2: 61bbbb pushes kB.
const common::Address kA = HexToAddress("0xaaaa");
const common::Address kB = HexToAddress("0xbbbb");
const common::Address kNobody = HexToAddress("0x7777");

// Code that stores CALLVALUE in slot 0 and stops: 20005 gas on fresh storage.
const char* kStoreValue =
    "34600055"
    "00";
// Code that stores 1 in slot 0 and then hits an invalid opcode.
const char* kStoreThenFail =
    "6001600055"
    "fe";
// Code that reverts with the two bytes dead.
const char* kRevertDead =
    "61dead600052"
    "6002601efd";

// Serves for both storage keys and stored values, since each is a 32-byte hash.
common::Hash Slot(uint64_t n) { return ToHash(Word(n)); }

// Code that returns n zero bytes (PUSH3 n PUSH1 0 RETURN).
std::vector<uint8_t> ReturnZeros(uint32_t n) {
  // The size is pushed big-endian in three bytes, so 24577 becomes 00 60 01, and n must stay below
  // 2^24 or its high bits are lost. RETURN takes the offset from the top of the stack and the size
  // below it; memory not yet written reads as zero.
  return {0x62, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 0x60, 0x00, 0xf3};
}

// The state is declared before the machine, so it is destroyed after it, as the EVM's constructor
// demands of its statedb. Setting the height once the EVM exists is early enough, because the
// machine asks the state for it on each call and creation instead of storing it.
struct Machine {
  explicit Machine(uint64_t height = 0, MachineVariant v = MachineVariant::ChainNode)
      : evm(&params::TestChainConfig(), &db, {}, testutil::VariantConfig(v)) {
    db.height = height;
    db.UseVariant(v);
  }
  MemoryStateDB db;
  EVM evm;
  AccountRef caller{kCaller};
  // Puts the code straight into the account, with no creation run, no gas paid and no nonce
  // raised.
  void Deploy(const common::Address& a, const std::vector<uint8_t>& code) {
    db.accounts[a].code = code;
  }
};

// What holds for both builds of the machine: the relay node's older one runs these over a
// state that refuses the operations its build lacks.
class EVMBoth : public testing::TestWithParam<MachineVariant> {};
// Makes one run of each EVMBoth test per variant and puts the variant's name in the test's name.
INSTANTIATE_TEST_SUITE_P(Variants, EVMBoth, testing::ValuesIn(testutil::kVariants),
                         testutil::VariantName);

TEST_P(EVMBoth, CallMovesValueRunsTheCalleeAndReturnsItsGas) {
  Machine m(0, GetParam());
  m.db.accounts[kCaller].balance = 100;
  m.Deploy(kA, Hex(kStoreValue));
  // The transfer takes 7 of the caller's 100 Zolt, and the code stores the same 7 as its call
  // value, so the balances and slot 0 must agree.
  auto r = m.evm.Call(m.caller, kA, {}, 30000, 7, 0);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.leftOverGas, 30000u - 20005u);
  EXPECT_EQ(m.db.accounts[kCaller].balance, 93);
  EXPECT_EQ(m.db.accounts[kA].balance, 7);
  EXPECT_EQ(m.db.accounts[kA].storage[Slot(0)], Slot(7));
  EXPECT_EQ(m.evm.depth, 0);

  // Not enough Zolt: nothing runs, all the gas comes back.
  r = m.evm.Call(m.caller, kA, {}, 30000, 94, 0);
  // The first call left 93, so 94 is the smallest amount that the balance test must refuse.
  EXPECT_EQ(r.err.message(), "insufficient balance for transfer");
  EXPECT_EQ(r.leftOverGas, 30000u);
  EXPECT_EQ(m.db.accounts[kCaller].balance, 93);
}

TEST_P(EVMBoth, CallAFailedFrameLeavesNoStateChange) {
  {
    SCOPED_TRACE("invalid opcode: the transfer and the store are undone, the gas is gone");
    Machine m(0, GetParam());
    m.db.accounts[kCaller].balance = 10;
    m.Deploy(kA, Hex(kStoreThenFail));
    // By the time the invalid opcode is met, 5 Zolt have moved and slot 0 has been written. The
    // 50000 gas covers that store, so it is the opcode that ends the frame and not a lack of gas.
    auto r = m.evm.Call(m.caller, kA, {}, 50000, 5, 0);
    EXPECT_EQ(r.err.message(), "invalid opcode 0xfe");
    EXPECT_EQ(r.leftOverGas, 0u);
    EXPECT_EQ(m.db.accounts[kCaller].balance, 10);
    EXPECT_EQ(m.db.accounts[kA].balance, 0);
    EXPECT_TRUE(m.db.accounts[kA].storage.empty());
  }
  {
    SCOPED_TRACE("revert: the data and the remaining gas come back");
    Machine m(0, GetParam());
    m.Deploy(kA, Hex(kRevertDead));
    auto r = m.evm.Call(m.caller, kA, {}, 1000, 0, 0);
    EXPECT_TRUE(r.err.Is(errExecutionReverted));
    // The code stores its two bytes with MSTORE, which writes a 32-byte word with the value at its
    // right end. They therefore lie at offsets 30 and 31, and the code reverts with offset 0x1e
    // and size 2.
    EXPECT_EQ(r.ret, Hex("dead"));
    EXPECT_EQ(r.leftOverGas, 1000u - 18u);  // PUSH2 PUSH1 MSTORE(+3 memory) PUSH1 PUSH1
  }
  {
    SCOPED_TRACE("a nested call that succeeded is undone when its caller fails");
    Machine m(0, GetParam());
    m.db.accounts[kA].balance = 10;
    m.Deploy(kB, Hex(kStoreValue));
    // CALL(gas, B, value 3, no input, no output), then an invalid opcode.
    m.Deploy(kA, Hex("6000600060006000"
                     "6003"
                     "61bbbb"
                     "5a"
                     "f1"
                     "fe"));
    // The gas is well above the 20005 that B's store needs, so the inner call can finish before A
    // fails. A's snapshot is older than B's, so going back to it also undoes the 3 Zolt sent and
    // B's stored value.
    auto r = m.evm.Call(m.caller, kA, {}, 100000, 0, 0);
    EXPECT_EQ(r.err.message(), "invalid opcode 0xfe");
    EXPECT_TRUE(m.db.accounts[kB].storage.empty());
    EXPECT_EQ(m.db.accounts[kB].balance, 0);
    EXPECT_EQ(m.db.accounts[kA].balance, 10);
  }
}

TEST_P(EVMBoth, CallDepthLimit) {
  {
    Machine m(0, GetParam());
    m.Deploy(kA, Hex(kStoreValue));
    // Setting the depth by hand tests the edge without building a thousand frames: the test in the
    // machine is depth > 1024, so 1024 still runs and 1025 does not.
    m.evm.depth = 1024;
    auto r = m.evm.Call(m.caller, kA, {}, 30000, 0, 0);
    EXPECT_FALSE(r.err) << "depth 1024 runs: " << r.err.message();
    // The run must leave the depth where it found it, not reset it to 0.
    EXPECT_EQ(m.evm.depth, 1024);
    m.evm.depth = 1025;
    r = m.evm.Call(m.caller, kA, {}, 30000, 0, 0);
    EXPECT_EQ(r.err.message(), "max call depth exceeded");
    EXPECT_EQ(r.leftOverGas, 30000u);
    // The depth test is the first thing a creation does, ahead of claiming an address or raising
    // the nonce, hence the zero address and the nonce of 0 below.
    auto c = m.evm.Create(m.caller, Hex("00"), 30000, 0, 0);
    EXPECT_EQ(c.err.message(), "max call depth exceeded");
    EXPECT_EQ(c.address, common::Address());
    EXPECT_EQ(m.db.GetNonce(kCaller), 0u) << "a creation that fails its depth test keeps the nonce";
  }
  {
    SCOPED_TRACE("a contract that calls itself counts the frames that ran");
    Machine m(0, GetParam());
    // slot0 += 1; CALL(GAS, ADDRESS, 0, 0, 0, 0, 0); STOP
    m.Deploy(kA, Hex("600054600101600055"
                     "60006000600060006000"
                     "30"
                     "5a"
                     "f1"
                     "00"));
    // The gas is huge so that the depth limit, not the gas, ends the chain: a frame pays for its
    // own store and call before the next one gets any of what remains. The refused call does not
    // fail its caller, which goes on to STOP, so the outermost call succeeds.
    auto r = m.evm.Call(m.caller, kA, {}, uint64_t{10'000'000'000'000}, 0, 0);
    ASSERT_FALSE(r.err) << r.err.message();
    // The calls at depths 0 to 1024 run; the one at 1025 fails and ends the chain.
    EXPECT_EQ(m.db.accounts[kA].storage[Slot(0)], Slot(1025));
  }
}

TEST(EVMCall, CorvexAmountFollowsTheHeight) {
  struct Case {
    // Every row sends 5 Corvex. The first two differ only in height, which shows the switch
    // itself; in the last, 5 of the caller's 9 move and 4 stay.
    uint64_t height;
    int corvexBalance;
    const char* err;
    int movedCorvex;
  } cases[] = {
      {HeightCorvexInContracts - 1, 0, "", 0},  // neither tested nor moved
      {HeightCorvexInContracts, 0, "insufficient Corvex balance for transfer", 0},
      {HeightCorvexInContracts, 9, "", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "height " << c.height << " balance " << c.corvexBalance);
    Machine m(c.height);
    m.db.accounts[kCaller].corvex = c.corvexBalance;
    m.Deploy(kA, Hex(kStoreValue));
    auto r = m.evm.Call(m.caller, kA, {}, 30000, 0, 5);
    // An Error that holds no failure has an empty message, so an empty string in the table stands
    // for success.
    EXPECT_EQ(r.err.message(), c.err);
    EXPECT_EQ(m.db.accounts[kA].corvex, c.movedCorvex);
    EXPECT_EQ(m.db.accounts[kCaller].corvex, c.corvexBalance - c.movedCorvex);
  }
  {
    SCOPED_TRACE("no Zolt to an absent account that is no precompile: nothing happens");
    Machine m(HeightCorvexInContracts);
    m.db.accounts[kCaller].corvex = 9;
    // The machine's shortcut for absent accounts looks at the Zolt amount alone. It returns before
    // either transfer, so the 5 Corvex stay with the caller and all the gas comes back.
    auto r = m.evm.Call(m.caller, kNobody, {}, 30000, 0, 5);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.leftOverGas, 30000u);
    EXPECT_FALSE(m.db.Exist(kNobody));
    EXPECT_EQ(m.db.accounts[kCaller].corvex, 9);
  }
  {
    SCOPED_TRACE("Zolt to an absent account creates it");
    Machine m(HeightCorvexInContracts);
    m.db.accounts[kCaller].balance = 5;
    // A Zolt amount above zero skips that shortcut: the account is made, the 2 Zolt move, and its
    // empty code runs without error.
    auto r = m.evm.Call(m.caller, kNobody, {}, 30000, 2, 0);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(m.db.accounts[kNobody].balance, 2);
  }
}

TEST(EVMCall, CallCodeTestsCorvexOnlyFromTheStakingHeight) {
  for (uint64_t height :
       {HeightCorvexInContracts, HeightStakingPrecompiles - 1, HeightStakingPrecompiles}) {
    SCOPED_TRACE(height);
    Machine m(height);
    // Enough for the 4 Zolt asked below, so only the Corvex test can refuse the call. The caller
    // holds no Corvex while the call names 1, which passes until that test starts to apply.
    m.db.accounts[kCaller].balance = 10;
    m.Deploy(kA, Hex(kStoreValue));
    auto r = m.evm.CallCode(m.caller, kA, {}, 30000, 4, 1);
    if (height >= HeightStakingPrecompiles) {
      EXPECT_EQ(r.err.message(), "insufficient Corvex balance for transfer");
      // The checks below hold only for a call that ran, so the refused height stops here.
      continue;
    }
    ASSERT_FALSE(r.err) << r.err.message();
    // The code ran on the caller's own account and nothing moved.
    EXPECT_EQ(m.db.accounts[kCaller].storage[Slot(0)], Slot(4));
    EXPECT_EQ(m.db.accounts[kCaller].balance, 10);
    EXPECT_TRUE(m.db.accounts[kA].storage.empty());
  }
}

TEST_P(EVMBoth, CallStaticAndDelegateCalls) {
  {
    SCOPED_TRACE("a static callee cannot write, and an absent target is not created");
    Machine m(0, GetParam());
    m.Deploy(kA, Hex(kStoreValue));
    // A write in a read-only frame is an ordinary failure and not a revert, so it costs the frame
    // all its gas.
    auto r = m.evm.StaticCall(m.caller, kA, {}, 30000);
    EXPECT_EQ(r.err.message(), "evm: write protection");
    EXPECT_EQ(r.leftOverGas, 0u);
    EXPECT_TRUE(m.db.accounts[kA].storage.empty());
    // StaticCall has no shortcut for absent accounts and no step that creates them, so the
    // target's empty code runs and the state stays as it was.
    r = m.evm.StaticCall(m.caller, kNobody, {}, 30000);
    EXPECT_FALSE(r.err);
    EXPECT_FALSE(m.db.Exist(kNobody));
  }
  {
    SCOPED_TRACE("a delegate runs on the delegating account with its caller and value");
    Machine m(0, GetParam());
    m.db.accounts[kCaller].balance = 10;
    // CALLER -> slot 0, CALLVALUE -> slot 1.
    m.Deploy(kB, Hex("33600055"
                     "34600155"
                     "00"));
    // DELEGATECALL(GAS, B, no input, no output); STOP
    m.Deploy(kA, Hex("6000600060006000"
                     "61bbbb"
                     "5a"
                     "f4"
                     "00"));
    // A receives the 7 Zolt and then runs B's code on its own storage. The delegate must see
    // kCaller and 7, the outer frame's caller and value; under a plain call it would see A as its
    // caller and no value.
    auto r = m.evm.Call(m.caller, kA, {}, 100000, 7, 0);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(m.db.accounts[kA].storage[Slot(0)], ToHash(Word::FromBytes(kCaller)));
    EXPECT_EQ(m.db.accounts[kA].storage[Slot(1)], Slot(7));
    EXPECT_TRUE(m.db.accounts[kB].storage.empty());
  }
}

TEST_P(EVMBoth, CreateAddressNonceCodeAndItsPrice) {
  Machine m(0, GetParam());
  m.db.accounts[kCaller].nonce = 3;
  m.db.accounts[kCaller].balance = 10;
  // The address comes from the nonce as it stands before the creation, 3, although the caller ends
  // at 4.
  const auto want = crypto::CreateAddress(kCaller, 3);
  // Init code returning the 2-byte runtime 0x6001.
  auto r = m.evm.Create(m.caller,
                        Hex("616001"
                            "600052"
                            "6002601e"
                            "f3"),
                        100000, 4, 0);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.address, want);
  EXPECT_EQ(m.db.accounts[want].code, Hex("6001"));
  EXPECT_EQ(m.db.accounts[want].balance, 4);
  EXPECT_EQ(m.db.accounts[want].nonce, 0u) << "the new account keeps the nonce creation gives";
  EXPECT_EQ(m.db.GetNonce(kCaller), 4u);
  // The init code costs 18: five steps at 3 gas and 3 more for the first word of memory. Storing
  // its 2 bytes costs 400, which leaves 99582.
  EXPECT_EQ(r.leftOverGas, 100000u - 18u - 2 * 200u);
}

TEST_P(EVMBoth, CreateFailuresAndTheCallersNonce) {
  struct Case {
    const char* name;
    const char* init;
    uint64_t presetNonce;  // of the new address
    const char* err;
    bool gasKept;
    uint64_t callerNonce;
  } cases[] = {
      {"collision", "00", 1, "contract address collision", false, 1},
      {"init code fails", "fe", 0, "invalid opcode 0xfe", false, 1},
      {"init code reverts", kRevertDead, 0, "evm: execution reverted", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m(0, GetParam());
    const auto addr = crypto::CreateAddress(kCaller, 0);
    // Only the collision row touches the new address's account in advance.
    if (c.presetNonce) m.db.accounts[addr].nonce = c.presetNonce;
    auto r = m.evm.Create(m.caller, Hex(c.init), 50000, 0, 0);
    EXPECT_EQ(r.err.message(), c.err);
    // Only the revert keeps gas, 50000 - 18 = 49982; the collision and the invalid opcode lose all
    // of it.
    EXPECT_EQ(r.leftOverGas > 0, c.gasKept);
    EXPECT_EQ(m.db.GetNonce(kCaller), c.callerNonce);
    EXPECT_TRUE(m.db.GetCode(addr).empty());
  }
  Machine m(0, GetParam());
  // The caller has no Zolt, so asking for 1 fails before the nonce is raised, and the next
  // creation on this machine still starts from nonce 0.
  auto r = m.evm.Create(m.caller, Hex("00"), 50000, 1, 0);
  EXPECT_EQ(r.err.message(), "insufficient balance for transfer");
  EXPECT_EQ(r.leftOverGas, 50000u);
  EXPECT_EQ(m.db.GetNonce(kCaller), 0u);

  // Code storage that the remaining gas cannot pay for.
  r = m.evm.Create(m.caller, ReturnZeros(100), 19000, 0, 0);
  // The 100 bytes cost 20000 gas to store, more than the whole 19000 given, so the run itself
  // succeeds and the storing fails.
  EXPECT_EQ(r.err.message(), "contract creation code storage out of gas");
  EXPECT_EQ(r.leftOverGas, 0u);
  // The result still names the claimed address, but going back to the snapshot has removed the
  // account made there.
  EXPECT_FALSE(m.db.Exist(r.address));
}

TEST(EVMCreate, CodeSizeLimitByHeight) {
  struct Case {
    uint64_t height;
    uint32_t size;
    bool ok;
  } cases[] = {
      {HeightLargerContracts - 1, 24576, true}, {HeightLargerContracts - 1, 24577, false},
      {HeightLargerContracts, 24577, true},     {HeightLargerContracts, 49152, true},
      {HeightLargerContracts, 49153, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "height " << c.height << " size " << c.size);
    Machine m(c.height);
    // The gas must never be what fails here. The largest code that is stored, 49152 bytes, costs
    // 9,830,400 at 200 a byte, and 20,000,000 leaves ample room for the memory too.
    auto r = m.evm.Create(m.caller, ReturnZeros(c.size), 20'000'000, 0, 0);
    if (c.ok) {
      EXPECT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(m.db.GetCodeSize(r.address), static_cast<int>(c.size));
    } else {
      EXPECT_EQ(r.err.message(), "evm: max code size exceeded");
      EXPECT_EQ(r.leftOverGas, 0u);
      EXPECT_FALSE(m.db.Exist(r.address));
    }
  }
}

TEST_P(EVMBoth, CreateCreate2AddressesOfEip1014) {
  struct Case {
    const char* origin;
    const char* salt;
    const char* init;
    const char* want;
  } cases[] = {
      {"0x0000000000000000000000000000000000000000", "0", "00",
       "0x4D1A2e2bB4F88F0250f26Ffff098B0b30B26BF38"},
      {"0xdeadbeef00000000000000000000000000000000", "0", "00",
       "0xB928f69Bb1D91Cd65274e3c79d8986362984fDA3"},
      {"0xdeadbeef00000000000000000000000000000000", "feed000000000000000000000000000000000000",
       "00", "0xD04116cDd17beBE565EB2422F2497E06cC1C9833"},
      {"0x0000000000000000000000000000000000000000", "0", "deadbeef",
       "0x70f2b2914A2a4b783FaEFb75f459A580616Fcb5e"},
      {"0x00000000000000000000000000000000deadbeef", "cafebabe", "deadbeef",
       "0x60f3f640a8508fC6a86d45DF051962668E1e8AC7"},
      {"0x00000000000000000000000000000000deadbeef", "cafebabe",
       "deadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeef",
       "0x1d8bfDC5D46DC4f61D6b6115972536eBE6A8854C"},
      {"0x0000000000000000000000000000000000000000", "0", "",
       "0xE33C0C7F7df4809055C3ebA6c09CFe4BaF1BD9e0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Machine m(0, GetParam());
    AccountRef origin(HexToAddress(c.origin));
    // The salts are parsed as base 16, in which GMP accepts no 0x prefix, so the table writes them
    // without one. A short salt is a number, so it fills the low end of the 32-byte word that is
    // hashed.
    auto r = m.evm.Create2(origin, Hex(c.init), 100000, 0, 0, mpz_class(c.salt, 16));
    // The address comes back even when the init code (0xde...) fails.
    EXPECT_EQ(r.address, HexToAddress(c.want));
  }
}

TEST_P(EVMBoth, CreateCreate2TwiceCollidesOnlyOnStoredCode) {
  Machine m(0, GetParam());
  const auto init =
      Hex("6001600053"
          "60016000f3");  // returns the one byte 0x01
  auto first = m.evm.Create2(m.caller, init, 100000, 0, 0, 42);
  ASSERT_FALSE(first.err) << first.err.message();
  // The caller's nonce is now 1, yet the address is the same, because CREATE2 works from the
  // caller, the salt and the init code. The byte stored by the first creation gives the address a
  // code hash, and that is the collision.
  auto second = m.evm.Create2(m.caller, init, 100000, 0, 0, 42);
  EXPECT_EQ(second.err.message(), "contract address collision");
  EXPECT_EQ(second.address, common::Address()) << "a collision claims no address";
  EXPECT_EQ(second.leftOverGas, 0u);
  // Both creations raised the nonce, the one that collided included.
  EXPECT_EQ(m.db.GetNonce(kCaller), 2u);

  // Empty code leaves nonce 0 and the empty-code hash, so the address can be made again.
  auto empty1 = m.evm.Create2(m.caller, Hex("00"), 100000, 0, 0, 1);
  auto empty2 = m.evm.Create2(m.caller, Hex("00"), 100000, 0, 0, 1);
  EXPECT_FALSE(empty1.err);
  EXPECT_FALSE(empty2.err) << empty2.err.message();
}

// Records what the calls and creations tell a tracer.
class StartEndTracer final : public Tracer {
 public:
  // Writes "end", the gas used and the error's message. A success has an empty message, so its
  // event ends in a space, as in "end 0 ".
  Error CaptureEnd(std::span<const uint8_t>, uint64_t gasUsed, int64_t, const Error& err) override {
    events.push_back("end " + std::to_string(gasUsed) + " " + err.message());
    return {};
  }
  Error CaptureFault(EVM&, uint64_t, OpCode, uint64_t, uint64_t, const Memory&, const Stack&,
                     const Contract&, int, const Error&) override {
    return {};
  }
  Error CaptureStart(const common::Address&, const common::Address&, bool create,
                     std::span<const uint8_t>, uint64_t gas, const Word&) override {
    // The gas recorded is what the call or creation was given, before any of it is spent.
    events.push_back(std::string(create ? "create " : "call ") + std::to_string(gas));
    return {};
  }
  Error CaptureState(EVM&, uint64_t, OpCode, uint64_t, uint64_t, const Memory&, const Stack&,
                     const Contract&, int, const Error&) override {
    return {};
  }
  std::vector<std::string> events;
};

TEST_P(EVMBoth, ConfigTracerAndNoRecursion) {
  {
    // The config holds a bare pointer to the tracer, so the tracer is declared ahead of the
    // machine and outlives it.
    StartEndTracer tracer;
    MemoryStateDB db;
    db.UseVariant(GetParam());
    Config cfg = testutil::VariantConfig(GetParam());
    cfg.Debug = true;
    cfg.Tracer = &tracer;
    EVM evm(&params::TestChainConfig(), &db, {}, cfg);
    AccountRef caller(kCaller);
    evm.Call(caller, kNobody, {}, 500, 0, 0);  // absent, no value: told start and end
    // The invalid opcode takes all the gas, and the tracer is told the end after that has
    // happened, so it hears 700 used out of 700.
    evm.Create(caller, Hex("fe"), 700, 0, 0);
    EXPECT_EQ(tracer.events, (std::vector<std::string>{"call 500", "end 0 ", "create 700",
                                                       "end 700 invalid opcode 0xfe"}));
  }
  {
    MemoryStateDB db;
    db.UseVariant(GetParam());
    Config cfg = testutil::VariantConfig(GetParam());
    cfg.NoRecursion = true;
    EVM evm(&params::TestChainConfig(), &db, {}, cfg);
    AccountRef caller(kCaller);
    db.accounts[kA].code = Hex(kStoreValue);
    // NoRecursion acts only above depth 0, so the test poses as a nested frame by raising the
    // depth itself.
    evm.depth = 1;
    auto r = evm.Call(caller, kA, {}, 30000, 0, 0);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.leftOverGas, 30000u);
    EXPECT_TRUE(db.accounts[kA].storage.empty()) << "nothing ran below the top frame";
    // A creation below the top keeps its account, nonce and transfers but runs nothing.
    auto c = evm.Create(caller, Hex(kStoreThenFail), 30000, 0, 0);
    EXPECT_FALSE(c.err);
    EXPECT_EQ(c.leftOverGas, 30000u);
    EXPECT_TRUE(db.Exist(c.address));
    evm.depth = 0;
    // The caller held nothing so far; this one Zolt pays for the value sent below, which the code
    // then stores in slot 0.
    db.accounts[kCaller].balance = 1;
    r = evm.Call(caller, kA, {}, 30000, 1, 0);
    EXPECT_EQ(db.accounts[kA].storage[Slot(0)], Slot(1)) << "the top frame runs";
  }
}

// An interpreter for code that begins with 0xef, whose run throws as broken stored state
// does under a run.
class ThrowingInterpreter final : public Interpreter {
 public:
  // The test for empty code comes first because code[0] does not exist then. All other code is
  // refused and falls to the machine's own interpreter.
  bool CanRun(std::span<const uint8_t> code) const override {
    return !code.empty() && code[0] == 0xef;
  }
  RunResult Run(Contract&, std::span<const uint8_t>, bool) override {
    throw log::PanicError("broken state");
  }
};

// The machine's interpreter slot goes back to the one it held however a run ends: an
// exception from the outermost run or from a nested one leaves the machine's own
// interpreter in place, and the machine goes on.
TEST(EVMRun, AnExceptionGivesTheInterpreterSlotBack) {
  Machine m;
  Interpreter* own = m.evm.Interpreter();
  ASSERT_NE(own, nullptr);
  // The new interpreter goes to the front because run takes the first one that accepts the code,
  // and the machine's own might accept 0xef as well. The insertion moves the owning pointers only,
  // so own still points at the same object.
  m.evm.interpreters.insert(m.evm.interpreters.begin(), std::make_unique<ThrowingInterpreter>());
  m.Deploy(kA, {0xef});
  // kB calls kA with all its gas: PUSH1 0 four times (no data in or out), PUSH1 0 (no
  // value), PUSH20 kA, GAS, CALL, STOP.
  std::vector<uint8_t> relay = Hex("60006000600060006000");
  const std::vector<uint8_t> callee = kA.Bytes(), tail = Hex("5af100");
  // 0x73 is PUSH20, which takes the 20 address bytes appended next; the tail is then GAS, CALL and
  // STOP.
  relay.push_back(0x73);
  relay.insert(relay.end(), callee.begin(), callee.end());
  relay.insert(relay.end(), tail.begin(), tail.end());
  m.Deploy(kB, relay);
  m.Deploy(kNobody, Hex(kStoreValue));
  // With kA the throwing interpreter runs the outermost frame. With kB the machine's own
  // interpreter runs first and the throw comes from the frame inside it, so two swaps have to
  // unwind.
  for (const auto& target : {kA, kB}) {
    SCOPED_TRACE(target == kA ? "the outermost run throws" : "a nested run throws");
    EXPECT_THROW(m.evm.Call(m.caller, target, {}, 100000, 0, 0), log::PanicError);
    EXPECT_EQ(m.evm.Interpreter(), own);
    // The exception must also leave the depth at 0, or the calls that follow would count as nested
    // ones.
    EXPECT_EQ(m.evm.depth, 0);
    // An ordinary call on the same machine shows that the slot and the depth are usable again, not
    // merely equal to their old values.
    auto r = m.evm.Call(m.caller, kNobody, {}, 100000, 0, 0);
    EXPECT_FALSE(r.err) << r.err.message();
  }
}

}  // namespace
}  // namespace corvex::vm
