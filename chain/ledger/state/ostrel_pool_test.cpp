// The state-backed Ostrel pool over a tree store on a real LevelDB store.
#include "chain/ledger/state/ostrel_pool.h"

#include <gtest/gtest.h>

#include "chain/common/hexutil.h"
#include "chain/core/keys_test_util.h"
#include "chain/ledger/state/keys.h"
#include "chain/ledger/state/state_test_util.h"
#include "chain/log/logger.h"

namespace corvex::ledger::state {
namespace {

using common::Address;
using common::HexToAddress;
using core::MaxOstrelStakeDeposit;
using core::MinOstrelStakeDeposit;
using testutil::Disk;
using testutil::StopMessage;

const Address kPoolNode = HexToAddress("0x6e0de00000000000000000000000000000000001");
const Address kOtherNode = HexToAddress("0x6e0de00000000000000000000000000000000002");
const Address kPoolAlice = HexToAddress("0xa11ce00000000000000000000000000000000001");
const Address kPoolBob = HexToAddress("0xb0b0000000000000000000000000000000000002");

// The seed bytes start at n * 17, so 1, 2 and 3 start at 17, 34 and 51 and give different keys.
// The same n gives the same key again, which lets a test rebuild a key to compare with a stored
// one.
crypto::bls::PublicKey PoolKey(uint8_t n) {
  return core::testkeys::BlsKey([n](size_t i) { return n * 17 + i; }).PublicKey();
}

// Whole coins to wei. The product needs a big integer: 400000 coins are 4 × 10^23, beyond 64 bits.
mpz_class PoolCoins(unsigned long whole) { return mpz_class(whole) * mpz_class("1000000000000000000"); }

// Follows one deposit of exactly the lower limit into the state and back out, checking the raw
// entry, the total and the decoded record.
TEST(OstrelPool, FirstDepositMakesTheRecordUnderItsKey) {
  Disk d;
  auto sv = d.View(100);
  OstrelPool pool(sv.get(), false);
  EXPECT_EQ(pool.Get(kPoolNode), nullptr);
  ASSERT_TRUE(pool.DepositStake(kPoolAlice, kPoolNode, MinOstrelStakeDeposit, PoolKey(1), 101));

  auto raw = sv->Get(OstrelKey(kPoolNode));
  ASSERT_FALSE(raw.empty());
  // Spelled out by hand and read from the store beneath the view, so a change inside OstrelKey
  // would be noticed.
  const std::string key = "ls/ostrel/" + std::string(kPoolNode.begin(), kPoolNode.end());
  EXPECT_EQ(sv->Store().Get(testutil::Text(key)), raw) << "the key is the prefix and raw bytes";
  EXPECT_EQ(sv->GetTotalOstrelStake(), MinOstrelStakeDeposit);

  auto rec = pool.Get(kPoolNode);
  ASSERT_NE(rec, nullptr);
  ASSERT_NE(rec->StakeHolder, nullptr);
  EXPECT_EQ(rec->StakeHolder->Holder, kPoolNode);
  ASSERT_EQ(rec->StakeHolder->Stakes.size(), 1u);
  const core::Stake& s = *rec->StakeHolder->Stakes[0];
  EXPECT_EQ(s.Source, kPoolAlice);
  EXPECT_EQ(s.Amount, MinOstrelStakeDeposit);
  EXPECT_FALSE(s.Withdrawn);
  // An active stake has no return height yet; a withdrawal sets one.
  EXPECT_EQ(s.ReturnHeight, core::InvalidReturnHeight);
  EXPECT_TRUE(rec->Pubkey.Equals(PoolKey(1)));
}

// The setup leaves Alice with 400000 withdrawn and Bob with 300000 active on one node. Every
// refused deposit must then leave the stored bytes and the total exactly as they were.
TEST(OstrelPool, RefusedDepositsChangeNothing) {
  Disk d;
  auto sv = d.View(100);
  OstrelPool pool(sv.get(), false);
  ASSERT_TRUE(pool.DepositStake(kPoolAlice, kPoolNode, PoolCoins(400000), PoolKey(1), 101));
  ASSERT_TRUE(pool.WithdrawStake(kPoolAlice, kPoolNode, 100));
  const auto withdrawnOnly = sv->Get(OstrelKey(kPoolNode));
  ASSERT_EQ(sv->GetTotalOstrelStake(), 0);
  // Counting Alice's withdrawn 400000 would make 700000, over the cap of 500000, and this deposit
  // would be refused.
  ASSERT_TRUE(pool.DepositStake(kPoolBob, kPoolNode, PoolCoins(300000), PoolKey(2), 101))
      << "a withdrawn stake does not count toward the cap";
  const auto before = sv->Get(OstrelKey(kPoolNode));
  const mpz_class total = sv->GetTotalOstrelStake();
  ASSERT_NE(before, withdrawnOnly);

  struct Case {
    const char* name;
    Address source;
    mpz_class amount;
    std::string err;
  };
  // The sum that the cap message prints: 300000 active coins + 200000 + 1 wei. That deposit lies
  // within the limits for a single amount, so only the check on the sum can refuse it.
  const mpz_class capPlusOne = MaxOstrelStakeDeposit + 1;
  const std::vector<Case> cases = {
      {"below the lower limit", kPoolBob, MinOstrelStakeDeposit - 1,
       "Ostrel staking amount below the lower limit: 9999999999999999999999"},
      {"above the upper limit", kPoolBob, MaxOstrelStakeDeposit + 1,
       "Ostrel staking amount above the upper limit: 500000000000000000000001"},
      {"active stakes one wei over the cap", kPoolBob, PoolCoins(200000) + 1,
       "Ostrel stake would exceed the cap: " + capPlusOne.get_str()},
      {"the source's stake is being withdrawn", kPoolAlice, PoolCoins(10000), ""},
  };
  // Alice's 10000 meets the lower limit and brings the active sum to just 310000, so her refusal
  // has to come from the record itself. Its empty err means that the wording is not checked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = pool.DepositStake(c.source, kPoolNode, c.amount, PoolKey(3), 101);
    ASSERT_FALSE(st);
    if (!c.err.empty()) {
      EXPECT_EQ(st.error().message(), c.err);
    }
    // Comparing encoded bytes also catches a changed key, as each case passes PoolKey(3).
    EXPECT_EQ(sv->Get(OstrelKey(kPoolNode)), before);
    EXPECT_EQ(sv->GetTotalOstrelStake(), total);
  }

  // Up to the cap itself is allowed; the stored key stays the first one.
  ASSERT_TRUE(pool.DepositStake(kPoolBob, kPoolNode, PoolCoins(200000), PoolKey(3), 101)) << "exactly the cap";
  auto rec = pool.Get(kPoolNode);
  EXPECT_EQ(rec->TotalStake(), MaxOstrelStakeDeposit);
  // Bob's two deposits passed keys 2 and 3, yet the key from Alice's first deposit stays.
  EXPECT_TRUE(rec->Pubkey.Equals(PoolKey(1)));
  EXPECT_FALSE(rec->Pubkey.Equals(PoolKey(3)));
  EXPECT_EQ(sv->GetTotalOstrelStake(), MaxOstrelStakeDeposit);
}

// Uses two nodes to show that the total spans records: 20000 + 30000 = 50000, then 30000 after
// Alice's withdrawal, then zero after Bob's.
TEST(OstrelPool, WithdrawalSetsReturnHeightAndLowersTheTotal) {
  Disk d;
  auto sv = d.View(5000);
  OstrelPool pool(sv.get(), false);
  ASSERT_TRUE(pool.DepositStake(kPoolAlice, kPoolNode, PoolCoins(20000), PoolKey(1), 5001));
  ASSERT_TRUE(pool.DepositStake(kPoolBob, kOtherNode, PoolCoins(30000), PoolKey(2), 5001));
  EXPECT_EQ(sv->GetTotalOstrelStake(), PoolCoins(50000));

  // Bob is a source of stake but not a holder. Records are looked up by holder, so nothing is
  // found and the total stays.
  auto missing = pool.WithdrawStake(kPoolAlice, kPoolBob, 5000);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No matched stake holder address found: " + kPoolBob.Hex());
  EXPECT_EQ(sv->GetTotalOstrelStake(), PoolCoins(50000));

  auto s = pool.WithdrawStake(kPoolAlice, kPoolNode, 5000);
  ASSERT_TRUE(s) << s.error().message();
  // 5000 + 28800 = 33800.
  EXPECT_EQ((*s)->ReturnHeight, 5000 + core::ReturnLockingPeriod);
  EXPECT_TRUE((*s)->Withdrawn);
  EXPECT_EQ(sv->GetTotalOstrelStake(), PoolCoins(30000));
  auto rec = pool.Get(kPoolNode);
  ASSERT_EQ(rec->StakeHolder->Stakes.size(), 1u) << "the withdrawn stake stays in the record";
  EXPECT_TRUE(rec->StakeHolder->Stakes[0]->Withdrawn);
  // The refusal also protects the total: if a second withdrawal subtracted Alice's 20000 again,
  // the zero check below would fail.
  EXPECT_FALSE(pool.WithdrawStake(kPoolAlice, kPoolNode, 5001)) << "already withdrawn";

  ASSERT_TRUE(pool.WithdrawStake(kPoolBob, kOtherNode, 5002));
  EXPECT_EQ(sv->GetTotalOstrelStake(), 0);
  EXPECT_TRUE(sv->Get(TotalOstrelStakeKey()).empty()) << "a zero total is stored as no value";
}

// Covers the three kinds of broken state in turn: writes through a read-only pool, a record under
// another holder's key, and bytes that do not decode. StopMessage returns the panic text of the
// call it runs.
TEST(OstrelPool, BrokenStateStopsTheTransition) {
  Disk d;
  auto sv = d.View(1);
  OstrelPool pool(sv.get(), false);
  ASSERT_TRUE(pool.DepositStake(kPoolAlice, kPoolNode, PoolCoins(20000), PoolKey(1), 2));
  const auto stored = sv->Get(OstrelKey(kPoolNode));

  // A second pool over the same view; the flag belongs to the pool, so the first one can still
  // write.
  OstrelPool readOnly(sv.get(), true);
  EXPECT_EQ(
      StopMessage([&] { (void)readOnly.DepositStake(kPoolAlice, kPoolNode, PoolCoins(20000), PoolKey(1), 2); }),
      "OstrelPool.DepositStake: the pool is read-only");
  EXPECT_EQ(StopMessage([&] { (void)readOnly.WithdrawStake(kPoolAlice, kPoolNode, 2); }),
            "OstrelPool.WithdrawStake: the pool is read-only");
  // The record comes from the writable pool, so the refusal can only stem from the read-only one.
  EXPECT_EQ(StopMessage([&] { readOnly.Upsert(*pool.Get(kPoolNode)); }),
            "OstrelPool.Upsert: the pool is read-only");
  // All three calls stopped before writing, so the record and the total still match the first
  // deposit.
  EXPECT_EQ(sv->Get(OstrelKey(kPoolNode)), stored);
  EXPECT_EQ(sv->GetTotalOstrelStake(), PoolCoins(20000));
  ASSERT_NE(readOnly.Get(kPoolNode), nullptr) << "reading is allowed";

  // kPoolNode's record copied under kOtherNode's key.
  sv->Set(OstrelKey(kOtherNode), stored);
  // Both operations end their message with this text, naming the holder found in the record before
  // the one asked for.
  const std::string mismatch =
      "holder mismatch, ostrel.Holder = " + kPoolNode.Hex() + ", holder = " + kOtherNode.Hex();
  EXPECT_EQ(
      StopMessage([&] { (void)pool.DepositStake(kPoolBob, kOtherNode, PoolCoins(20000), PoolKey(2), 2); }),
      "OstrelPool.DepositStake: " + mismatch);
  EXPECT_EQ(StopMessage([&] { (void)pool.WithdrawStake(kPoolAlice, kOtherNode, 2); }),
            "OstrelPool.WithdrawStake: " + mismatch);

  // A well-formed RLP list with the single item 5, which is not an Ostrel record, so decoding must
  // fail.
  sv->Set(OstrelKey(kOtherNode), {0xc1, 0x05});
  // rfind with position 0 tests for a prefix, which leaves the decoder's own wording after it
  // open.
  EXPECT_EQ(StopMessage([&] {
              (void)pool.Get(kOtherNode);
            }).rfind("OstrelPool.Get: Error reading ostrel C105, error: ", 0),
            0u);
}

}  // namespace
}  // namespace corvex::ledger::state
