// The chain's precompiles 0xc9 to 0xcf through the machine's call paths: which exist at
// which height, their input layouts and prices, write protection in static frames, the
// caller they act for, a failing frame undoing what a staking precompile wrote, and broken
// state whose panic passes through the machine and leaves it ready for the next call.
#include "chain/vm/precompiled_corvex.h"

#include <gtest/gtest.h>

#include "chain/ledger/state/keys.h"
#include "chain/log/logger.h"
#include "chain/vm/int_pool.h"
#include "chain/vm/opcodes.h"
#include "chain/vm/precompiled_eth.h"
#include "chain/vm/precompiled_test_util.h"
#include "chain/vm/staking_test_util.h"

namespace corvex::vm {
namespace {

using testutil::CallPrecompile;
using testutil::PrecompileAddress;
using testutil::Word32;

// Makes the outermost call. Its balance is watched apart from the contracts' own, which shows who
// really paid.
const common::Address kOutside = common::HexToAddress("0x1000");
const common::Address kRecipient = common::HexToAddress("0x7ec1");

// One coin is 10^18 of the smallest unit. Coins(1000) is 10^21 and no longer fits 64 bits, hence
// the multiplication in mpz_class.
mpz_class Coins(unsigned long whole) { return mpz_class(whole) * mpz_class("1000000000000000000"); }

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// 20 + 32 = 52 bytes, the full layout that 0xcb reads.
std::vector<uint8_t> TransferInput(const common::Address& to, const mpz_class& amount) {
  return Concat({to.Bytes(), Word32(amount)});
}

// Code that passes its call data on to `target` with the call instruction `op`, and
// returns the success flag (32 bytes) and the first 32 bytes the callee returned. With
// `revert`, it ends with REVERT instead, so its own frame fails after the call.
std::vector<uint8_t> Relay(uint8_t op, const common::Address& target, bool revert = false) {
  // Operands are pushed last first, as the call instruction takes them from the top of the stack.
  // The arguments start at 64 so that the callee's output, written to 32 through 63, cannot
  // overlap them.
  std::vector<uint8_t> c = {
      CALLDATASIZE, PUSH1, 0,     PUSH1, 64,           CALLDATACOPY,       // args at 64
      PUSH1,        32,    PUSH1, 32,    CALLDATASIZE, PUSH1,        64};  // ret at 32
  // Only CALL and CALLCODE take a value. For the other two this extra 0 would sit where the
  // argument offset is expected, and the callee would get the wrong bytes.
  if (op == CALL || op == CALLCODE) c.insert(c.end(), {PUSH1, 0});         // no Zolt
  c.push_back(PUSH20);
  c.insert(c.end(), target.begin(), target.end());
  // The success flag goes to 0 through 31, just before the callee's output, so returning 64 bytes
  // from 0 hands back both. If the callee returned nothing, the second word stays zero.
  c.insert(c.end(), {GAS, op, PUSH1, 0, MSTORE, PUSH1, 64, PUSH1, 0,
                     static_cast<uint8_t>(revert ? REVERT : RETURN)});
  return c;
}

// Separates the two levels: innerOk and innerOut describe the call made by the relay code, err the
// outermost call. innerOk also stays false when no relay output came back, so err has to be
// checked before it means anything.
struct Outcome {
  bool innerOk = false;
  std::vector<uint8_t> innerOut;
  std::string err;
};

Outcome CallContract(StateDB& db, const common::Address& contract, std::span<const uint8_t> input) {
  EVM evm(&params::TestChainConfig(), &db);
  AccountRef caller(kOutside);
  auto r = evm.Call(caller, contract, input, 1'000'000, mpz_class(0), mpz_class(0));
  Outcome o;
  o.err = r.err ? r.err.message() : "";
  // Relay code ends with exactly 64 bytes, under REVERT too, so the inner result can still be read
  // when the outer call failed.
  if (r.ret.size() == 64) {
    // The flag is a big-endian word, so its value sits in the last byte.
    o.innerOk = r.ret[31] == 1;
    o.innerOut.assign(r.ret.begin() + 32, r.ret.end());
  }
  return o;
}

TEST(CorvexPrecompiles, EachExistsFromItsHeightAtItsPrice) {
  struct Case {
    uint8_t number;
    uint64_t from;
    uint64_t gas;
  } cases[] = {
      {0xc9, 0, 4},
      {0xca, 0, 200},
      {0xcb, HeightCorvexInContracts, 21000},
      {0xcc, HeightStakingPrecompiles, 21000},
      {0xcd, HeightStakingPrecompiles, 21000},
      {0xce, HeightStakingPrecompiles, 21000},
      {0xcf, HeightStakingPrecompiles, 21000},
  };
  // Longer than the longest layout, the 293 bytes of an Ostrel stake. The same prices are then
  // asked for with empty input, which shows that length does not matter.
  const std::vector<uint8_t> input(300, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "precompile 0x" << std::hex << int(c.number));
    // Both switching heights are tried together with the block just below them, where an "above"
    // in place of "at or above" would show.
    for (uint64_t h : {uint64_t{0}, HeightCorvexInContracts - 1, HeightCorvexInContracts,
                       HeightStakingPrecompiles - 1, HeightStakingPrecompiles}) {
      const auto* p = FindPrecompile(h, PrecompileAddress(c.number));
      // Checks absence as well as presence: 0xcb must be missing at 13123788 and there at
      // 13123789.
      EXPECT_EQ(p != nullptr, h >= c.from) << "at height " << h;
      if (p != nullptr) {
        EXPECT_EQ(p->RequiredGas(input, h), c.gas);
        EXPECT_EQ(p->RequiredGas({}, h), c.gas);
      }
    }
  }
  // Numbers bordering the used ranges: 0x09 follows the last Ethereum precompile, 0xc8 and 0xd0
  // enclose the chain's own. None may resolve even with the largest set.
  for (uint8_t n : {0x00, 0x09, 0x0a, 0xc8, 0xd0}) {
    EXPECT_EQ(FindPrecompile(HeightStakingPrecompiles, PrecompileAddress(n)), nullptr) << int(n);
  }
  // Below its height 0xcb is an ordinary empty account: the call succeeds and moves nothing.
  testutil::MemoryStateDB db;
  db.height = HeightCorvexInContracts - 1;
  db.accounts[kOutside].corvex = 100;
  auto r = CallPrecompile(db, 0xcb, TransferInput(kRecipient, 10), 100000);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.gasUsed, 0u);
  EXPECT_EQ(db.GetCorvexBalance(kOutside), 100);
}

TEST(CorvexPrecompiles, BalanceAndStakeReadTheAddressFromTheWholeInput) {
  testutil::MemoryStateDB db;
  const common::Address who = common::HexToAddress("0xabcdef0000000000000000000000000000000042");
  // Needs more than 64 bits, so the output word has to carry the full number.
  db.accounts[who].corvex = mpz_class("123456789012345678901234567890");
  db.accounts[who].stake = 55;
  // The zero address gets a balance of its own, so that empty input reading it gives 5 and cannot
  // be confused with an unknown account's 0.
  db.accounts[common::Address()].corvex = 5;
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    mpz_class balance, stake;
  } cases[] = {
      {"20 bytes", who.Bytes(), db.accounts[who].corvex, 55},
      {"12 zero bytes and the address", Concat({std::vector<uint8_t>(12), who.Bytes()}),
       db.accounts[who].corvex, 55},
      {"longer input: its last 20 bytes", Concat({std::vector<uint8_t>(40, 0xee), who.Bytes()}),
       db.accounts[who].corvex, 55},
      {"empty: the zero address", {}, 5, 0},
      {"an unknown account", common::HexToAddress("0x42").Bytes(), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = CallPrecompile(db, 0xc9, c.input, 100);
    EXPECT_EQ(b.err, "");
    EXPECT_EQ(b.out, Word32(c.balance));
    EXPECT_EQ(b.gasUsed, 4u);
    auto s = CallPrecompile(db, 0xca, c.input, 1000);
    EXPECT_EQ(s.out, Word32(c.stake));
    EXPECT_EQ(s.gasUsed, 200u);
  }
}

TEST(CorvexPrecompiles, TransferMovesTheCallersCorvexOrFailsWhole) {
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    uint64_t gas;
    const char* err;
    mpz_class moved;
  } cases[] = {
      {"an amount", TransferInput(kRecipient, 40), 30000, "", 40},
      {"the whole balance", TransferInput(kRecipient, 100), 30000, "", 100},
      {"only the recipient: 0", kRecipient.Bytes(), 30000, "", 0},
      {"a cut amount reads as its bytes then zeros",
       Concat({kRecipient.Bytes(), std::vector<uint8_t>{0x01}}), 30000,
       "insufficient Corvex balance for transfer", 0},  // 2^248
      {"more than the balance", TransferInput(kRecipient, 101), 30000,
       "insufficient Corvex balance for transfer", 0},
      {"too little gas", TransferInput(kRecipient, 40), 20999, "out of gas", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case, so that an earlier transfer cannot change the balances the next
    // one starts from.
    testutil::MemoryStateDB db;
    db.height = HeightCorvexInContracts;
    db.accounts[kOutside].corvex = 100;
    auto r = CallPrecompile(db, 0xcb, c.input, c.gas);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.out.empty());
    // Success costs the price and returns the rest, while a failure uses up all the gas offered:
    // 30000 for a refused transfer, 20999 when the price itself cannot be paid.
    EXPECT_EQ(r.gasUsed, std::string(c.err).empty() ? 21000 : c.gas);
    EXPECT_EQ(db.GetCorvexBalance(kOutside), 100 - c.moved);
    EXPECT_EQ(db.GetCorvexBalance(kRecipient), c.moved);
  }
}

TEST(CorvexPrecompiles, StaticFramesRefuseTransfersAndDelegatesMoveTheirOwnCorvex) {
  const common::Address kViaCall = common::HexToAddress("0xc0de01");
  const common::Address kViaStatic = common::HexToAddress("0xc0de02");
  const common::Address kViaDelegate = common::HexToAddress("0xc0de03");
  const common::Address kStaticOuter = common::HexToAddress("0xc0de04");
  const common::Address kReader = common::HexToAddress("0xc0de05");
  const common::Address transfer = PrecompileAddress(0xcb);
  struct Case {
    const char* name;
    common::Address entry;
    // Whether the transfer itself is expected to succeed, however deep it sits below the entry
    // contract.
    bool innerOk;
    common::Address payer;  // whose Corvex moves, when it moves
  } cases[] = {
      {"CALL", kViaCall, true, kViaCall},
      {"STATICCALL", kViaStatic, false, {}},
      {"DELEGATECALL", kViaDelegate, true, kViaDelegate},
      {"CALL inside a static frame", kStaticOuter, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::MemoryStateDB db;
    db.height = HeightStakingPrecompiles;
    db.accounts[kOutside].corvex = 1000;
    // All four relays exist and hold 100 Corvex in every case, so a transfer paid by the wrong one
    // would show up as 70 on that account.
    for (const auto& [at, code] : {std::pair{kViaCall, Relay(CALL, transfer)},
                                   std::pair{kViaStatic, Relay(STATICCALL, transfer)},
                                   std::pair{kViaDelegate, Relay(DELEGATECALL, transfer)},
                                   std::pair{kStaticOuter, Relay(STATICCALL, kViaCall)}}) {
      db.accounts[at].code = code;
      db.accounts[at].corvex = 100;
    }
    const auto input = TransferInput(kRecipient, 30);
    auto o = CallContract(db, c.entry, input);
    ASSERT_EQ(o.err, "");
    if (c.entry == kStaticOuter) {
      // The outer static call succeeds; what the inner relay returned is its own flag.
      EXPECT_EQ(o.innerOk, true);
      EXPECT_EQ(o.innerOut, Word32(0)) << "the inner CALL to the precompile failed";
    } else {
      EXPECT_EQ(o.innerOk, c.innerOk);
    }
    EXPECT_EQ(db.GetCorvexBalance(kRecipient), c.innerOk ? 30 : 0);
    // Under DELEGATECALL ordinary code would see kOutside as its caller. The precompile charges
    // the relay contract instead, so this balance must stay whole.
    EXPECT_EQ(db.GetCorvexBalance(kOutside), 1000);
    for (const auto& a : {kViaCall, kViaStatic, kViaDelegate, kStaticOuter}) {
      EXPECT_EQ(db.GetCorvexBalance(a), c.innerOk && a == c.payer ? 70 : 100) << a.Hex();
    }
  }
  // Reading a balance through STATICCALL works.
  testutil::MemoryStateDB db;
  db.height = HeightStakingPrecompiles;
  // The counterpart of the refusals above: write protection must not catch a precompile that only
  // reads.
  db.accounts[kReader].code = Relay(STATICCALL, PrecompileAddress(0xc9));
  db.accounts[kRecipient].corvex = 777;
  auto o = CallContract(db, kReader, kRecipient.Bytes());
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(o.innerOk);
  EXPECT_EQ(o.innerOut, Word32(777));
}

TEST(StakingPrecompiles, InputLayoutsAndResults) {
  constexpr uint64_t kHeight = HeightStakingPrecompiles;
  const auto node = testutil::MakeNode(11);
  const auto summary = testutil::Summary(node);
  // The address as a 32-byte word with 12 leading zeros; the withdrawals keep its last 20 bytes.
  const auto holderWord = Concat({std::vector<uint8_t>(12), node.Holder().Bytes()});
  const auto sentrixInput = Concat({summary, Word32(Coins(1000))});  // 261 bytes
  // The word at 229 holds a different amount, 1 coin, on purpose. If Ostrel read there, the Zolt
  // balance would not fall by 10000 coins.
  const auto ostrelInput = Concat({summary, Word32(Coins(1)), Word32(Coins(10000))});
  struct Step {
    const char* name;
    uint8_t number;
    std::vector<uint8_t> input;
    const char* err;
    // The balances of kOutside after the step, Corvex first. The Sentrix stake takes 1000 of 2000
    // Corvex and the Ostrel stake 10000 of 20000 Zolt. The withdrawals change neither, as the
    // stake is not paid back in the same call.
    mpz_class corvexAfter, zoltAfter;
  } steps[] = {
      {"Sentrix stake reads the amount at 229", 0xcc, sentrixInput, "", Coins(1000), Coins(20000)},
      {"the same input to Ostrel reads an amount of 0", 0xce, sentrixInput,
       "invalid stake operation", Coins(1000), Coins(20000)},
      {"Ostrel with exactly 261 bytes: amount 0", 0xce, sentrixInput, "invalid stake operation",
       Coins(1000), Coins(20000)},
      {"Ostrel stake reads the amount at 261", 0xce, ostrelInput, "", Coins(1000), Coins(10000)},
      {"Sentrix stake above the balance", 0xcc, Concat({summary, Word32(Coins(1001))}),
       "invalid stake operation", Coins(1000), Coins(10000)},
      {"Sentrix withdrawal", 0xcd, holderWord, "", Coins(1000), Coins(10000)},
      {"Sentrix withdrawal again: no stake left", 0xcd, holderWord, "invalid stake operation",
       Coins(1000), Coins(10000)},
      {"Ostrel withdrawal", 0xcf, holderWord, "", Coins(1000), Coins(10000)},
      {"Ostrel withdrawal of an unknown node", 0xcf, std::vector<uint8_t>(20, 0x33),
       "invalid stake operation", Coins(1000), Coins(10000)},
  };
  // One ledger serves all the steps, so their order matters: a withdrawal works only after its
  // stake, and the second Sentrix withdrawal fails because of the first.
  testutil::LedgerStateDB db(kHeight);
  db.AddCorvexBalance(kOutside, Coins(2000));
  db.AddBalance(kOutside, Coins(20000));
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto r = CallPrecompile(db, s.number, s.input, 50000);
    EXPECT_EQ(r.err, s.err);
    EXPECT_TRUE(r.out.empty());
    // A refused stake uses up all 50000 gas offered, a successful one only its price.
    EXPECT_EQ(r.gasUsed, std::string(s.err).empty() ? 21000u : 50000u);
    EXPECT_EQ(db.GetCorvexBalance(kOutside), s.corvexAfter);
    EXPECT_EQ(db.GetBalance(kOutside), s.zoltAfter);
  }
  db.Reload();
  auto pool = db.StakingStoreView().GetSentrixCandidatePool();
  // The withdrawal empties the candidate but does not remove it: the node remains in the pool with
  // a total stake of 0.
  ASSERT_TRUE(pool->Contains(node.Holder()));
  EXPECT_EQ(pool->GetWithHolderAddress(node.Holder())->TotalStake(), 0);
  // The withdrawn Ostrel stake waits under the height at which the locking period ends. There is
  // one entry because the attempt on the unknown node added none.
  EXPECT_EQ(db.StakingStoreView().GetOstrelStakeReturns(kHeight + core::ReturnLockingPeriod).size(),
            1u);
}

TEST(StakingPrecompiles, AFailingFrameUndoesTheStake) {
  const auto node = testutil::MakeNode(12);
  const common::Address kStaker = common::HexToAddress("0x57a4e5");
  const auto input = Concat({testutil::Summary(node), Word32(Coins(1000))});
  // Both rounds run the same stake and differ only in how the contract's frame ends, so any
  // difference in state comes from undoing that frame.
  for (bool revert : {false, true}) {
    SCOPED_TRACE(revert ? "the staking contract reverts after the stake" : "it returns");
    testutil::LedgerStateDB db(HeightStakingPrecompiles);
    db.accounts[kStaker].code = Relay(CALL, PrecompileAddress(0xcc), revert);
    db.accounts[kStaker].corvex = Coins(1500);
    auto o = CallContract(db, kStaker, input);
    EXPECT_EQ(o.err, revert ? "evm: execution reverted" : "");
    // True in both rounds: the stake itself went through, and it is the later REVERT that takes it
    // back.
    EXPECT_TRUE(o.innerOk);
    // The contract staked for itself: its Corvex, not the outside caller's.
    EXPECT_EQ(db.GetCorvexBalance(kStaker), revert ? Coins(1500) : Coins(500));
    db.Reload();
    // The staking store must be undone together with the balances. Otherwise a reverted call would
    // leave a candidate whose stake nobody had paid.
    EXPECT_EQ(db.StakingStoreView().GetSentrixCandidatePool()->Contains(node.Holder()), !revert);
  }
}

// A ledger state whose storage reads and stake lookups panic, as broken stored state does.
class PanickingStateDB final : public testutil::LedgerStateDB {
 public:
  using LedgerStateDB::LedgerStateDB;
  // Off while the state is set up and during the first ordinary call, then switched on for the
  // failing call alone.
  bool panic = false;
  common::Hash GetState(const common::Address& a, const common::Hash& k) override {
    if (panic) throw log::PanicError("broken storage");
    return LedgerStateDB::GetState(a, k);
  }
  mpz_class GetCorvexStake(const common::Address& a) override {
    if (panic) throw log::PanicError("broken stake");
    return LedgerStateDB::GetCorvexStake(a);
  }
};

TEST(StakingPrecompiles, StateThatPanicsInsideARunLeavesTheMachineWhole) {
  const common::Address kEntry = common::HexToAddress("0xe7"),
                        kReader = common::HexToAddress("0x5104d"),
                        kWriter = common::HexToAddress("0x57013");
  // Reads storage slot 0, which is enough to reach the throwing GetState from inside the
  // interpreter.
  const std::vector<uint8_t> sload = {PUSH1, 0, SLOAD, STOP};
  const auto node = testutil::MakeNode(13);
  const auto stakeInput = Concat({testutil::Summary(node), Word32(Coins(1000))});
  struct Case {
    const char* name;
    std::vector<uint8_t> entry;  // the code at kEntry, or empty to call kReader directly
    bool staticEntry;            // the outermost call is a static one
  } cases[] = {
      {"SLOAD in a static frame", {}, true},
      {"SLOAD in a nested static CALL", Relay(STATICCALL, kReader), false},
      {"a staking precompile over broken pools", Relay(CALL, PrecompileAddress(0xcc)), false},
      {"a precompile below a static frame", Relay(CALL, PrecompileAddress(0xca)), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PanickingStateDB db(HeightStakingPrecompiles);
    db.accounts[kReader].code = sload;
    db.accounts[kEntry].code = c.entry;
    db.accounts[kEntry].corvex = Coins(1500);
    db.accounts[kWriter].code = {PUSH1, 1, PUSH1, 0, SSTORE, STOP};
    // Replaces the stored Sentrix candidate pool; these are the broken pools of the staking case.
    db.StakingStoreView().Set(ledger::state::SentrixCandidatePoolKey(), {0xff, 0x01});
    EVM evm(&params::TestChainConfig(), &db);
    auto* in = dynamic_cast<EVMInterpreter*>(evm.Interpreter());
    ASSERT_NE(in, nullptr);
    AccountRef caller(kOutside);
    // One ordinary call first, so that an idle integer pool exists to be taken and put back.
    ASSERT_FALSE(evm.Call(caller, kWriter, {}, 100'000, mpz_class(0), mpz_class(0)).err);
    // Counted after the first call, so the later comparison shows whether the pool taken by the
    // failing call was put back.
    const size_t idlePools = poolOfIntPools().size();

    // The first case has no entry code and calls the reader directly, so the panic starts in the
    // outermost frame.
    const common::Address target = c.entry.empty() ? kReader : kEntry;
    db.panic = true;
    // In both branches the panic must come out as an exception. Turning it into an ordinary call
    // error would let execution continue on broken state.
    if (c.staticEntry) {
      EXPECT_THROW(evm.StaticCall(caller, target, stakeInput, 1'000'000), log::PanicError);
    } else {
      EXPECT_THROW(evm.Call(caller, target, stakeInput, 1'000'000, mpz_class(0), mpz_class(0)),
                   log::PanicError);
    }
    // An exception skips the normal return path, so each of these has to be restored while the
    // stack unwinds: the call depth, the read-only flag, the integer pool in use and the
    // interpreter.
    EXPECT_EQ(evm.depth, 0);
    EXPECT_FALSE(in->readOnly);
    EXPECT_EQ(in->intPool, nullptr);
    EXPECT_EQ(poolOfIntPools().size(), idlePools) << "the pool went back";
    EXPECT_EQ(evm.Interpreter(), in);

    // The same machine goes on: a writing call is not taken for a read-only one.
    db.panic = false;
    // The first call already stored 1 in slot 0. Clearing it makes sure that the value read below
    // was written by the call after the panic.
    db.accounts[kWriter].storage.clear();
    auto r = evm.Call(caller, kWriter, {}, 100'000, mpz_class(0), mpz_class(0));
    EXPECT_FALSE(r.err) << r.err.message();
    // Had the read-only flag stayed set, the SSTORE would have been refused and the slot would
    // still be empty.
    EXPECT_EQ(db.GetState(kWriter, common::Hash()), ToHash(Word(1)));
    EXPECT_EQ(evm.depth, 0);
  }
}

}  // namespace
}  // namespace corvex::vm
