// The staking operations over the chain state's real store view (LevelDB in a temporary
// folder): the summary rules, what each operation writes, and that every refusal leaves
// balances and pools as they were.
#include "chain/vm/staking.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "chain/common/hex.h"
#include "chain/core/ostrel.h"
#include "chain/core/sentrix.h"
#include "chain/ledger/state/keys.h"
#include "chain/ledger/state/ostrel_pool.h"
#include "chain/log/logger.h"
#include "chain/vm/staking_test_util.h"
#include "platform/testkit/testkit.h"

namespace corvex::vm {
namespace {

using testutil::LedgerStateDB;
using testutil::MakeNode;
using testutil::Summary;

constexpr uint64_t kHeight = 17285755;
const common::Address kAlice = common::HexToAddress("0xa11ce00000000000000000000000000000000001");
const common::Address kBob = common::HexToAddress("0xb0b0000000000000000000000000000000000002");

// Amounts are big integers because 19 coins of 10^18 units already exceed 64 bits.
mpz_class StakingCoins(unsigned long whole) { return mpz_class(whole) * mpz_class("1000000000000000000"); }

// Everything a refusal must leave alone.
struct Picture {
  mpz_class aliceZolt, aliceCorvex, bobZolt, bobCorvex;
  // Raw stored bytes, compared undecoded, so any rewrite of the records that alters them shows up.
  std::vector<uint8_t> pool, ostrelTotal;
  bool operator==(const Picture&) const = default;
};

Picture Take(LedgerStateDB& db) {
  auto& sv = db.StakingStoreView();
  // The order must follow Picture's members: for each account Zolt first, then Corvex. All four
  // have one type, so a swap would still compile.
  return {db.GetBalance(kAlice),
          db.GetCorvexBalance(kAlice),
          db.GetBalance(kBob),
          db.GetCorvexBalance(kBob),
          sv.Get(ledger::state::SentrixCandidatePoolKey()),
          sv.Get(ledger::state::TotalOstrelStakeKey())};
}

// The node's summary with the holder signature of another node's key.
std::vector<uint8_t> SignedByStranger(const testutil::TestNode& node) {
  auto s = Summary(node);
  const auto other = Summary(MakeNode(200));
  // Only the bytes from 164 on are replaced. The summary still parses and its proof still fits its
  // key, which leaves the holder signature as the one thing wrong.
  std::copy(other.begin() + 164, other.end(), s.begin() + 164);
  return s;
}

// Each altered summary breaks one rule, so the table shows which stage catches it: a wrong length
// or an undecodable field fails in parseBLSSummary, while a well-formed summary with a wrong
// signer or key gets as far as checkBlsSummary.
TEST(BLSSummary, ParsesOnlyItsTwoLengthsAndChecksBothSignatures) {
  const auto node = MakeNode(1), other = MakeNode(2);
  const auto good = Summary(node);
  auto withTail = good;
  // Adds 32 zero bytes, which all fall into the holder signature: 65 becomes 97 bytes. The length
  // is accepted, but the signature does not verify.
  withTail.resize(kLongBLSSummarySize, 0);
  auto badKey = good;
  std::fill(badKey.begin() + 20, badKey.begin() + 68, 0xff);
  auto badPop = good;
  std::fill(badPop.begin() + 68, badPop.begin() + 164, 0xff);
  auto otherHolder = good;  // the other node's address in front of this node's signature
  const auto oh = other.Holder();
  // The key and its proof still match each other here; only the holder signature fails, since it
  // was made by a different address.
  std::copy(oh.begin(), oh.end(), otherHolder.begin());
  auto popOfOther = Summary(other);  // the other node's proof and signature, this key
  const auto pub = node.bls.PublicKey().ToBytes();
  // The reverse case: holder, proof and signature all come from the other node and agree, so only
  // the proof of possession fails against the swapped key.
  std::copy(pub.begin(), pub.end(), popOfOther.begin() + 20);

  struct Case {
    const char* name;
    std::vector<uint8_t> summary;
    bool parses, checks;
  } cases[] = {
      {"good", good, true, true},
      {"228 bytes", std::vector<uint8_t>(good.begin(), good.end() - 1), false, false},
      {"230 bytes",
       [&] {
         auto s = good;
         s.push_back(0);
         return s;
       }(),
       false, false},
      {"261 bytes: a 97-byte holder signature", withTail, true, false},
      {"key does not decode", badKey, false, false},
      {"proof does not decode", badPop, false, false},
      {"signature by someone else", otherHolder, true, false},
      {"proof for another key", popOfOther, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = parseBLSSummary(c.summary);
    ASSERT_EQ(s.has_value(), c.parses);
    // A summary that did not parse has no fields to check.
    if (!s) continue;
    EXPECT_EQ(s->holderAddress, common::BytesToAddress(std::span(c.summary).first(20)));
    EXPECT_EQ(s->holderSig.ToBytes().size(), c.summary.size() - 164);
    EXPECT_EQ(checkBlsSummary(&s->blsPubkey, &s->blsPop, &s->holderSig, s->holderAddress),
              c.checks);
  }
  auto s = parseBLSSummary(good);
  ASSERT_TRUE(s);
  // Default-constructed values stand for empty ones, which have to be refused just as null
  // pointers are.
  const crypto::bls::PublicKey emptyKey;
  const crypto::Signature emptySig;
  EXPECT_FALSE(checkBlsSummary(nullptr, &s->blsPop, &s->holderSig, s->holderAddress));
  EXPECT_FALSE(checkBlsSummary(&emptyKey, &s->blsPop, &s->holderSig, s->holderAddress));
  EXPECT_FALSE(checkBlsSummary(&s->blsPubkey, nullptr, &s->holderSig, s->holderAddress));
  EXPECT_FALSE(checkBlsSummary(&s->blsPubkey, &s->blsPop, &emptySig, s->holderAddress));
}

// Compares this code with a separate implementation run under Node, which builds the summaries
// itself. Both the parsing of its bytes and the verdict on them are thus tested against something
// that shares no code with this library.
TEST(BLSSummary, VerdictsAgreeWithAnIndependentImplementation) {
  if (!testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  const char* kinds[] = {"good", "pop_of_other_key", "pop_over_other_message", "sig_by_other_key",
                         "sig_over_other_bytes"};
  nlohmann::json req = {{"cases", nlohmann::json::array()}};
  // Three seeds times five kinds give 15 cases.
  for (int seed = 1; seed <= 3; ++seed) {
    for (const char* kind : kinds) {
      // Both numbers are padded to 64 hex digits, or 32 bytes. Seed 2, for example, gives 2000006
      // and 15838.
      req["cases"].push_back({{"bls", fmt::format("{:064x}", 1000003 * seed)},
                              {"node", fmt::format("{:064x}", 7919 * seed)},
                              {"kind", kind}});
    }
  }
  auto node = testkit::RunNode("bls_summary_oracle.mjs", {}, req.dump());
  ASSERT_EQ(node.exit_code, 0) << node.output;
  std::istringstream lines(node.output);
  // Answers come one per line in the order of the requests, so the two are matched by position
  // alone.
  for (const auto& c : req["cases"]) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << "the oracle answered fewer cases";
    const auto want = nlohmann::json::parse(line);
    SCOPED_TRACE(c.dump() + " -> " + line);
    // Checks the oracle's own verdict first: if it called everything valid or everything invalid,
    // agreeing with it would prove nothing.
    EXPECT_EQ(want["valid"].get<bool>(), c["kind"] == "good");
    const auto summary = testkit::HexToBytes(want["summary"].get<std::string>());
    auto s = parseBLSSummary(summary);
    // All five kinds must parse, since the faults lie in what was signed and by whom, not in the
    // encoding.
    ASSERT_TRUE(s);
    EXPECT_EQ(common::Bytes2Hex(s->holderAddress.Bytes()), want["holder"].get<std::string>());
    EXPECT_EQ(checkBlsSummary(&s->blsPubkey, &s->blsPop, &s->holderSig, s->holderAddress),
              want["valid"].get<bool>());

    // A new Sentrix is taken exactly when the summary checks.
    LedgerStateDB db(kHeight);
    // The balance covers the stake and 1000 coins meet the pool's minimum, so the summary alone
    // decides the outcome: 1000 coins remain if it is valid, 2000 if not.
    db.AddCorvexBalance(kAlice, StakingCoins(2000));
    EXPECT_EQ(StakeToSentrix(db, kAlice, summary, StakingCoins(1000)), want["valid"].get<bool>());
    EXPECT_EQ(db.GetCorvexBalance(kAlice), want["valid"].get<bool>() ? StakingCoins(1000) : StakingCoins(2000));
  }
}

// Each case breaks a single rule and meets the ones tested before it, so a refusal can be traced
// to that rule.
TEST(StakeToSentrix, RefusalsChangeNothing) {
  const auto node = MakeNode(3);
  const auto strangersSig = SignedByStranger(node);
  struct Case {
    const char* name;
    std::vector<uint8_t> summary;
    mpz_class amount;
  } cases[] = {
      {"more than the Corvex balance", Summary(node), StakingCoins(5001)},
      {"below the pool's minimum", Summary(node), StakingCoins(999)},
      {"summary of 228 bytes", std::vector<uint8_t>(228, 1), StakingCoins(1000)},
      {"new holder, signature not the holder's", strangersSig, StakingCoins(1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for each case keeps one refusal from hiding or causing another.
    LedgerStateDB db(kHeight);
    db.AddCorvexBalance(kAlice, StakingCoins(5000));
    // Zolt is funded too, so a stake drawn from the wrong coin would show in the picture.
    db.AddBalance(kAlice, StakingCoins(5000));
    const Picture before = Take(db);
    EXPECT_FALSE(StakeToSentrix(db, kAlice, c.summary, c.amount));
    EXPECT_EQ(Take(db), before);
  }
}

TEST(StakeToSentrix, StakesTopsUpAndWithdraws) {
  const auto node = MakeNode(5);
  LedgerStateDB db(kHeight);
  db.AddCorvexBalance(kAlice, StakingCoins(1500));
  db.AddCorvexBalance(kBob, StakingCoins(3000));

  SCOPED_TRACE("the whole balance, as a new candidate");
  // Staking exactly what is held is allowed, because the balance test refuses only a balance below
  // the amount: 1500 against 1500 passes.
  ASSERT_TRUE(StakeToSentrix(db, kAlice, Summary(node), StakingCoins(1500)));
  EXPECT_EQ(db.GetCorvexBalance(kAlice), 0);
  EXPECT_EQ(db.GetBalance(kAlice), 0);

  SCOPED_TRACE("a known candidate takes a summary with a zero holder signature");
  auto unsigned_ = Summary(node);
  // Zeroes the holder signature only. The key and proof must stay intact, as a known candidate's
  // summary still has to decode.
  std::fill(unsigned_.begin() + 164, unsigned_.end(), 0);
  ASSERT_TRUE(StakeToSentrix(db, kBob, unsigned_, StakingCoins(1000)));
  EXPECT_EQ(db.GetCorvexBalance(kBob), StakingCoins(2000));

  db.Reload();
  auto pool = db.StakingStoreView().GetSentrixCandidatePool();
  const auto* s = pool->GetWithHolderAddress(node.Holder());
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->Pubkey.Equals(node.bls.PublicKey()));
  // Alice's 1500 and Bob's 1000 add up under one candidate, while the two stakes stay separate
  // entries in the order they were made.
  EXPECT_EQ(s->TotalStake(), StakingCoins(2500));
  ASSERT_EQ(s->StakeHolder->Stakes.size(), 2u);
  EXPECT_EQ(s->StakeHolder->Stakes[0]->Source, kAlice);
  EXPECT_EQ(s->StakeHolder->Stakes[1]->Source, kBob);

  SCOPED_TRACE("withdrawals");
  const common::Address nobody = common::HexToAddress("0x99");
  // The two refusals differ: the first names a candidate the pool does not hold, the second a real
  // candidate with no stake from that address.
  EXPECT_FALSE(UnstakeFromSentrix(db, kAlice, nobody)) << "not in the pool";
  EXPECT_FALSE(UnstakeFromSentrix(db, nobody, node.Holder())) << "no stake from that source";
  ASSERT_TRUE(UnstakeFromSentrix(db, kAlice, node.Holder()));
  EXPECT_EQ(db.GetCorvexBalance(kAlice), 0) << "paid back later, by the pool";
  db.Reload();
  pool = db.StakingStoreView().GetSentrixCandidatePool();
  // Looked up again because the earlier pointer came from the pool object that was just replaced.
  s = pool->GetWithHolderAddress(node.Holder());
  ASSERT_NE(s, nullptr);
  // Withdrawing marks the entry and leaves it in the list at index 0. It no longer counts towards
  // the total, which falls from 2500 to 1000.
  EXPECT_TRUE(s->StakeHolder->Stakes[0]->Withdrawn);
  EXPECT_EQ(s->StakeHolder->Stakes[0]->ReturnHeight, kHeight + core::ReturnLockingPeriod);
  EXPECT_EQ(s->TotalStake(), StakingCoins(1000));
}

// As for Sentrix, but this pool has a maximum as well as a minimum, and its refusals must also
// leave no record for the node.
TEST(StakeToOstrel, RefusalsChangeNothing) {
  const auto node = MakeNode(6);
  const auto strangersSig = SignedByStranger(node);
  struct Case {
    const char* name;
    std::vector<uint8_t> summary;
    mpz_class amount;
  } cases[] = {
      {"more than the Zolt balance", Summary(node), StakingCoins(20001)},
      {"below the pool's minimum", Summary(node), core::MinOstrelStakeDeposit - 1},
      {"nothing at all", Summary(node), 0},
      {"above the pool's maximum", Summary(node), core::MaxOstrelStakeDeposit + 1},
      {"summary of 230 bytes", std::vector<uint8_t>(230, 1), StakingCoins(10000)},
      {"new holder, signature not the holder's", strangersSig, StakingCoins(10000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerStateDB db(kHeight);
    db.AddBalance(kAlice, StakingCoins(20000));
    // Tops up only the case above the maximum, so that the pool's limit refuses it and not a short
    // balance. The 20001 case is not greater than 20001, gets nothing extra, and stays one coin
    // short of its amount.
    db.AddBalance(kAlice, c.amount > StakingCoins(20001) ? c.amount : mpz_class(0));
    db.AddCorvexBalance(kAlice, StakingCoins(20000));
    const Picture before = Take(db);
    EXPECT_FALSE(StakeToOstrel(db, kAlice, c.summary, c.amount));
    EXPECT_EQ(Take(db), before);
    // The picture holds only the total stake, so the node's own record is checked here: it must
    // still be empty.
    EXPECT_EQ(db.StakingStoreView().Get(ledger::state::OstrelKey(node.Holder())),
              std::vector<uint8_t>());
  }
}

TEST(StakeToOstrel, StakesAndWithdrawsIntoTheReturnList) {
  const auto node = MakeNode(8);
  LedgerStateDB db(kHeight);
  db.AddBalance(kAlice, StakingCoins(10000));
  db.AddBalance(kBob, StakingCoins(30000));
  ASSERT_TRUE(StakeToOstrel(db, kAlice, Summary(node), StakingCoins(10000)));
  // Only Zolt pays for an Ostrel stake; the Corvex balance is checked next to show that it played
  // no part.
  EXPECT_EQ(db.GetBalance(kAlice), 0);
  EXPECT_EQ(db.GetCorvexBalance(kAlice), 0);
  auto unsigned_ = Summary(node);
  std::fill(unsigned_.begin() + 164, unsigned_.end(), 0);
  ASSERT_TRUE(StakeToOstrel(db, kBob, unsigned_, StakingCoins(20000))) << "a known node";
  // Bob held 30000 and staked 20000. His summary had no valid holder signature, which is accepted
  // because Alice's stake had already made the node known.
  EXPECT_EQ(db.GetBalance(kBob), StakingCoins(10000));
  db.Reload();
  EXPECT_EQ(db.StakingStoreView().GetTotalOstrelStake(), StakingCoins(30000));

  // A return list already holds an entry at the height the withdrawal will get.
  const uint64_t returnAt = kHeight + core::ReturnLockingPeriod;
  core::Stake earlier;
  earlier.Source = kBob;
  earlier.Amount = StakingCoins(1);
  auto& sv = db.StakingStoreView();
  // Seeds the list so that the withdrawal has to extend it; if UnstakeFromOstrel wrote a list of
  // its own, this entry would be lost.
  sv.SetOstrelStakeReturns(returnAt, {{common::HexToAddress("0x77"), earlier}});

  EXPECT_FALSE(UnstakeFromOstrel(db, kAlice, common::HexToAddress("0x99"))) << "unknown node";
  EXPECT_FALSE(UnstakeFromOstrel(db, common::HexToAddress("0x99"), node.Holder()))
      << "no stake from that source";
  ASSERT_TRUE(UnstakeFromOstrel(db, kAlice, node.Holder()));
  db.Reload();
  const auto returns = db.StakingStoreView().GetOstrelStakeReturns(returnAt);
  ASSERT_EQ(returns.size(), 2u);
  // The older entry stays in front, since new ones are appended.
  EXPECT_EQ(returns[0].Holder, common::HexToAddress("0x77"));
  EXPECT_EQ(returns[1].Holder, node.Holder());
  EXPECT_EQ(returns[1].Stake.Source, kAlice);
  EXPECT_EQ(returns[1].Stake.Amount, StakingCoins(10000));
  // The flag is already set in the returned entry because the list receives a copy of the stake
  // taken after WithdrawStake has marked it.
  EXPECT_TRUE(returns[1].Stake.Withdrawn);
  // The total drops at once, from 30000 to 20000, although the coins themselves are paid back only
  // at the return height.
  EXPECT_EQ(db.StakingStoreView().GetTotalOstrelStake(), StakingCoins(20000));
  EXPECT_EQ(db.GetBalance(kAlice), 0) << "returned later, from the list";
}

TEST(Staking, ForeignStatesAreRefusedAndBrokenStoredStatePanics) {
  const auto node = MakeNode(9);
  testutil::MemoryStateDB plain;  // no store view at all
  plain.AddCorvexBalance(kAlice, StakingCoins(5000));
  plain.AddBalance(kAlice, StakingCoins(50000));
  // The balances would cover these stakes and the summaries are valid, so the missing store view
  // is what refuses them. OnView answers false before the operation's body runs.
  EXPECT_FALSE(StakeToSentrix(plain, kAlice, Summary(node), StakingCoins(1000)));
  EXPECT_FALSE(StakeToOstrel(plain, kAlice, Summary(node), StakingCoins(10000)));
  EXPECT_FALSE(UnstakeFromSentrix(plain, kAlice, node.Holder()));
  EXPECT_FALSE(UnstakeFromOstrel(plain, kAlice, node.Holder()));
  EXPECT_EQ(plain.GetCorvexBalance(kAlice), StakingCoins(5000));

  // Bytes under the pool's key that do not decode are broken state, not a refusal: the
  // ledger's panic goes through, and no balance has been taken when it does.
  LedgerStateDB db(kHeight);
  // Both balances are ample, so the balance tests pass and the staking calls go on to meet the
  // broken records.
  db.AddCorvexBalance(kAlice, StakingCoins(5000));
  db.AddBalance(kAlice, StakingCoins(50000));
  db.StakingStoreView().Set(ledger::state::SentrixCandidatePoolKey(), {0xff, 0x01});
  // The two pools store their data differently: one record for all Sentrix candidates, one record
  // per Ostrel node. Each therefore has to be broken under its own key.
  db.StakingStoreView().Set(ledger::state::OstrelKey(node.Holder()), {0xff, 0x01});
  EXPECT_THROW(StakeToSentrix(db, kAlice, Summary(node), StakingCoins(1000)), log::PanicError);
  EXPECT_THROW(UnstakeFromSentrix(db, kAlice, node.Holder()), log::PanicError);
  EXPECT_THROW(StakeToOstrel(db, kAlice, Summary(node), StakingCoins(10000)), log::PanicError);
  EXPECT_THROW(UnstakeFromOstrel(db, kAlice, node.Holder()), log::PanicError);
  // Checked after all four throws, so a charge made by any of them would be seen.
  EXPECT_EQ(db.GetCorvexBalance(kAlice), StakingCoins(5000));
  EXPECT_EQ(db.GetBalance(kAlice), StakingCoins(50000));
}

}  // namespace
}  // namespace corvex::vm
