/*
 * Checks stake-weighted majorities, commit certificates and the candidate pool, using votes that
 * carry real signatures. Small key numbers give repeatable keys, and both validator addresses and
 * votes are derived from them, so a vote and a validator made from the same number belong
 * together. The majority, certificate and minimum-deposit tests run tables of cases. The pool's
 * order and withdrawal tests carry one pool through a sequence in which later steps rely on the
 * earlier deposits and withdrawals.
 */
#include "chain/core/validator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/common/hexutil.h"

namespace corvex::core {
namespace {

using common::Address;
using common::Hash;
using common::HexToAddress;
using common::HexToHash;

const Hash kBlock = HexToHash("0x0b");
const Hash kOther = HexToHash("0x0c");

// Gives the same key for the same n on each run. A secp256k1 key must be above zero and below the
// group order, which begins with 0xff bytes; the first byte 0x5a meets both limits for any n,
// including 0.
crypto::PrivateKey TestKey(uint8_t n) {
  std::vector<uint8_t> d(32, 0);
  d[0] = 0x5a;
  d[31] = n;
  auto k = crypto::PrivateKeyFromBytes(d);
  EXPECT_TRUE(k);
  return *k;
}

Address KeyAddr(uint8_t n) { return TestKey(n).PublicKey().Address(); }

// The voter ID is derived from the signing key, so the signature matches the voter. ID must be set
// before Sign because it is part of the signed bytes; the fixed height 7 is not.
Vote Signed(uint8_t key, const Hash& block, uint64_t epoch) {
  Vote v{block, 7, epoch, KeyAddr(key), std::nullopt};
  v.Sign(TestKey(key));
  return v;
}

// Validators for keys 1..n with the given stakes.
ValidatorSet SetOf(const std::vector<long>& stakes) {
  // AddValidator sorts by address, so a validator's position in the set need not follow its key
  // number; look it up by address.
  ValidatorSet vs;
  for (size_t i = 0; i < stakes.size(); ++i) {
    vs.AddValidator(Validator{KeyAddr(static_cast<uint8_t>(i + 1)), mpz_class(stakes[i])});
  }
  return vs;
}

// Multiplied as mpz_class because the result outgrows 64 bits: 2,000,000 coins are 2 × 10^24 wei,
// while uint64_t ends near 1.8 × 10^19.
mpz_class Coins(unsigned long whole) { return mpz_class(whole) * mpz_class("1000000000000000000"); }

TEST(ValidatorSet, MajorityIsStrictlyMoreThanTwoThirds) {
  struct Case {
    const char* name;
    std::vector<long> stakes;
    std::vector<uint8_t> voters;  // key numbers; 9 is not a validator
    bool majority;
  };
  // The rule is 3 × voted > 2 × total. With stakes 1,1,1 two voters give 6 against 6 and fail,
  // three give 9 and pass. With 2,1 the first voter gives 6 against 6 and fails; with 5,1,1 it
  // gives 15 against 14 and passes. Voters 1,1,2 count as stake 3, so 9 against 6.
  const std::vector<Case> cases = {
      {"three of 1,1,1", {1, 1, 1}, {1, 2, 3}, true},
      {"two of 1,1,1: 6 is not above 6", {1, 1, 1}, {1, 2}, false},
      {"exactly two thirds by stake", {2, 1}, {1}, false},
      {"one heavy validator", {5, 1, 1}, {1}, true},
      {"outsider adds nothing", {1, 1, 1}, {1, 2, 9}, false},
      {"one validator voting twice counts twice", {1, 1, 1}, {1, 1, 2}, true},
      {"no votes", {1, 1, 1}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ValidatorSet vs = SetOf(c.stakes);
    std::vector<Vote> votes;
    uint64_t epoch = 0;
    // Each vote on its own block so that repeated voters stay distinct votes in a set too.
    for (uint8_t k : c.voters) {
      ++epoch;
      votes.push_back(Signed(k, HexToHash(fmt::format("0x{:x}", epoch)), epoch));
    }
    EXPECT_EQ(vs.HasMajorityVotes(votes), c.majority);
    VoteSet set;
    // AddVote keeps one vote per (ID, Block, Epoch). If both votes of key 1 shared block and
    // epoch, voters 1,1,2 would shrink to two votes, 6 against 6, and the set would disagree with
    // the list.
    for (const Vote& v : votes) set.AddVote(v);
    EXPECT_EQ(vs.HasMajority(set), c.majority);
  }
}

TEST(ValidatorSet, OrderLookupEqualityAndText) {
  Validator a{HexToAddress("0x3000000000000000000000000000000000000000"), 30};
  Validator b{HexToAddress("0x1000000000000000000000000000000000000000"), 10};
  Validator c{HexToAddress("0x2000000000000000000000000000000000000000"), 20};

  ValidatorSet set;
  set.SetValidators({a, b, c});
  ASSERT_EQ(set.Size(), 3u);
  EXPECT_EQ(set.Validators()[0].Address, a.Address) << "SetValidators keeps the given order";
  auto copy = set.Copy();
  EXPECT_EQ(copy->Validators()[0].Address, b.Address) << "Copy sorts by address";
  EXPECT_EQ(copy->Validators()[2].Address, a.Address);
  EXPECT_FALSE(set.Equals(*copy)) << "equality is position by position";
  EXPECT_EQ(set.Validators()[0].Address, a.Address) << "Copy leaves the original alone";

  ValidatorSet added;
  for (const auto& v : {a, b, c}) added.AddValidator(v);
  EXPECT_TRUE(added.Equals(*copy));
  added.AddValidator(b);  // the same address again is kept
  EXPECT_EQ(added.Size(), 4u);
  EXPECT_EQ(added.TotalStake(), 70);

  auto got = set.GetValidator(c.Address);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Equals(c));
  auto missing = set.GetValidator(HexToAddress("0x99"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrValidatorNotFound));
  EXPECT_EQ(missing.error().message(), "ValidatorNotFound");

  EXPECT_FALSE(a.Equals(Validator{a.Address, 31}));
  EXPECT_TRUE(a.Equals(Validator{a.Address, mpz_class("30")}));
  EXPECT_EQ(ValidatorSet(*copy).String(),
            "{Validators: [{ID: 0x1000000000000000000000000000000000000000, Stake: 10} "
            "{ID: 0x2000000000000000000000000000000000000000, Stake: 20} "
            "{ID: 0x3000000000000000000000000000000000000000, Stake: 30}]}");
}

TEST(ValidatorSet, RecordRoundTripsThroughRlp) {
  // 3 × 10^18 lies between 2^56 and 2^64, so the stake takes eight bytes. With a one-byte prefix
  // per field the payload is 30 bytes, short enough for a one-byte list header: 0xc0 + 30 = 0xde.
  Validator v{HexToAddress("0x1000000000000000000000000000000000000001"), Coins(3)};
  auto enc = rlp::EncodeToBytes(v);
  ASSERT_TRUE(enc);
  // [20-byte address, 8-byte stake]
  EXPECT_EQ((*enc)[0], 0xc0 + 1 + 20 + 1 + 8);
  Validator back;
  ASSERT_TRUE(rlp::DecodeBytes(*enc, &back));
  EXPECT_TRUE(back.Equals(v));
}

TEST(VoteSet, FilterByValidatorsKeepsOnlyValidatorsVotes) {
  ValidatorSet vs = SetOf({1, 1});
  VoteSet set;
  set.AddVote(Signed(1, kBlock, 1));
  set.AddVote(Signed(9, kBlock, 1));
  set.AddVote(Signed(2, kBlock, 1));
  auto filtered = set.FilterByValidators(vs);
  ASSERT_EQ(filtered->Size(), 2u);
  for (const Vote& v : filtered->Votes()) EXPECT_TRUE(vs.GetValidator(v.ID));
  EXPECT_EQ(set.Size(), 3u) << "the filtered set is not changed";
}

TEST(CommitCertificate, IsValidChecksEachCondition) {
  ValidatorSet three = SetOf({1, 1, 1});
  auto certOf = [](std::vector<Vote> votes, bool withSet = true) {
    CommitCertificate cc;
    cc.BlockHash = kBlock;
    if (withSet) {
      cc.Votes = std::make_shared<VoteSet>();
      for (const Vote& v : votes) cc.Votes->AddVote(v);
    }
    return cc;
  };
  Vote unsignedVote{kBlock, 7, 1, KeyAddr(3), std::nullopt};
  // ID is changed after signing. It is both part of SignBytes and the address Verify expects, so
  // key 3's signature fits neither the new bytes nor the new voter.
  Vote forged = Signed(3, kBlock, 1);
  forged.ID = KeyAddr(2);  // signed by key 3, claims to be 2
  struct Case {
    const char* name;
    CommitCertificate cc;
    // Held by reference, so the sets must outlive the table; they are declared before it.
    const ValidatorSet& validators;
    bool valid;
  };
  // These stakes reach a majority, so a refusal has to come from another rule. In heavy, one vote
  // of key 1 gives 300 against 204 and passes, yet its two votes in different epochs are refused.
  // In two, keys 1 and 2 give 600 against 400, but three votes exceed two validators.
  ValidatorSet heavy = SetOf({100, 1, 1});
  ValidatorSet two = SetOf({100, 100});
  // The other-block, unsigned and wrong-key cases each name three different validators, so vote
  // count and stake would pass and the defect in the single odd vote decides.
  const std::vector<Case> cases = {
      {"three signed votes",
       certOf({Signed(1, kBlock, 1), Signed(2, kBlock, 1), Signed(3, kBlock, 1)}), three, true},
      {"no vote set", certOf({}, false), three, false},
      {"empty vote set", certOf({}), three, false},
      {"two votes of one voter in two epochs", certOf({Signed(1, kBlock, 1), Signed(1, kBlock, 2)}),
       heavy, false},
      {"more votes than validators",
       certOf({Signed(1, kBlock, 1), Signed(2, kBlock, 1), Signed(3, kBlock, 1)}), two, false},
      {"a vote on another block",
       certOf({Signed(1, kBlock, 1), Signed(2, kBlock, 1), Signed(3, kOther, 1)}), three, false},
      {"an unsigned vote", certOf({Signed(1, kBlock, 1), Signed(2, kBlock, 1), unsignedVote}),
       three, false},
      {"a vote signed by another key", certOf({Signed(1, kBlock, 1), Signed(3, kBlock, 2), forged}),
       three, false},
      {"two of three", certOf({Signed(1, kBlock, 1), Signed(2, kBlock, 1)}), three, false},
      {"one heavy voter", certOf({Signed(1, kBlock, 1)}), heavy, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.cc.IsValid(c.validators), c.valid);
  }
}

// Two addresses whose checksum texts order the other way round from their bytes:
// ...a0 < ...a4 as bytes, but "…a0" > "…A4" as text (lower-case letters sort after digits
// and upper-case letters).
const Address kLowTextHigh = HexToAddress("0x4c000000000000000000000000000000000000a0");
const Address kHighTextLow = HexToAddress("0x4c000000000000000000000000000000000000a4");
const Address kSource1 = HexToAddress("0x5100000000000000000000000000000000000001");
const Address kSource2 = HexToAddress("0x5200000000000000000000000000000000000002");
const Address kThird = HexToAddress("0x7700000000000000000000000000000000000007");

std::vector<Address> Holders(const ValidatorCandidatePool& p) {
  std::vector<Address> out;
  for (const auto& c : p.SortedCandidates) out.push_back(c->Holder);
  return out;
}

TEST(ValidatorCandidatePool, MinimumDepositChangesAtItsForkHeight) {
  struct Case {
    mpz_class amount;
    uint64_t height;
    std::string err;  // empty: accepted
  };
  // Each minimum is tried at its exact amount and one wei below. 200,000 coins fail at 14526119
  // and pass at 14526120, so the lower limit already holds at that height.
  const std::vector<Case> cases = {
      {Coins(200000), 14526119, "insufficient stake: 200000000000000000000000"},
      {Coins(200000), 14526120, ""},
      {Coins(200000) - 1, 14526120, "insufficient stake: 199999999999999999999999"},
      {Coins(2000000), 14526119, ""},
      {Coins(2000000) - 1, 0, "insufficient stake: 1999999999999999999999999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amount.get_str() + " at " + std::to_string(c.height));
    ValidatorCandidatePool pool;
    Status st = pool.DepositStake(kSource1, kThird, c.amount, c.height);
    if (c.err.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      ASSERT_EQ(pool.SortedCandidates.size(), 1u);
      EXPECT_EQ(pool.SortedCandidates[0]->TotalStake(), c.amount);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
      EXPECT_TRUE(pool.SortedCandidates.empty());
    }
  }
}

TEST(ValidatorCandidatePool, OrderByStakeThenChecksumText) {
  const uint64_t h = 14526120;
  ValidatorCandidatePool pool;
  // The holder that must end second is deposited first, so a sort that merely kept equal stakes in
  // arrival order would fail the check below.
  ASSERT_TRUE(pool.DepositStake(kSource1, kHighTextLow, Coins(300000), h));
  ASSERT_TRUE(pool.DepositStake(kSource1, kLowTextHigh, Coins(300000), h));
  const std::vector<Address> tie = {kLowTextHigh, kHighTextLow};
  EXPECT_EQ(Holders(pool), tie) << "equal stakes: greater checksum text first";

  ASSERT_TRUE(pool.DepositStake(kSource2, kThird, Coins(250000), h));
  EXPECT_EQ(Holders(pool), (std::vector<Address>{kLowTextHigh, kHighTextLow, kThird}));
  // A holder's total counts every source behind it: 250,000 from each of two sources passes the
  // tied 300,000 and moves kThird from last to first.
  ASSERT_TRUE(pool.DepositStake(kSource1, kThird, Coins(250000), h));  // now 500,000
  EXPECT_EQ(Holders(pool), (std::vector<Address>{kThird, kLowTextHigh, kHighTextLow}))
      << "a later deposit to a third candidate keeps the tie in text order";

  EXPECT_EQ(pool.GetTopStakeHolders(1).size(), 1u);
  EXPECT_EQ(pool.GetTopStakeHolders(1)[0]->Holder, kThird);
  EXPECT_EQ(pool.GetTopStakeHolders(10).size(), 3u) << "a count above the pool size gives all";
  EXPECT_TRUE(pool.GetTopStakeHolders(0).empty());
  EXPECT_EQ(pool.FindStakeDelegate(kHighTextLow)->Holder, kHighTextLow);
  EXPECT_EQ(pool.FindStakeDelegate(kSource1), nullptr);

  // RLP: a list holding the list of candidates; decoding gives the same order back.
  auto enc = rlp::EncodeToBytes(pool);
  ASSERT_TRUE(enc);
  ValidatorCandidatePool back;
  ASSERT_TRUE(rlp::DecodeBytes(*enc, &back));
  EXPECT_EQ(Holders(back), Holders(pool));
  EXPECT_EQ(back.SortedCandidates[0]->TotalStake(), Coins(500000));
}

TEST(ValidatorCandidatePool, WithdrawAndReturn) {
  const uint64_t h = 14526120;
  ValidatorCandidatePool pool;
  ASSERT_TRUE(pool.DepositStake(kSource1, kThird, Coins(400000), h));
  ASSERT_TRUE(pool.DepositStake(kSource1, kLowTextHigh, Coins(300000), h));
  ASSERT_TRUE(pool.DepositStake(kSource2, kLowTextHigh, Coins(300000), h));  // 600,000

  Status st = pool.WithdrawStake(kSource1, kHighTextLow, h);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "No matched stake holder address found: 0x4C000000000000000000000000000000000000A4");

  const uint64_t at = 20000000;
  // Leaves kLowTextHigh with 300,000 against kThird's 400,000. The withdrawn stake stays in the
  // pool until it is returned, but leaves the total at once.
  ASSERT_TRUE(pool.WithdrawStake(kSource2, kLowTextHigh, at));
  EXPECT_EQ(Holders(pool), (std::vector<Address>{kThird, kLowTextHigh}))
      << "the withdrawn stake no longer counts, so the order changes";

  // A deposit while the source's stake is being withdrawn is refused and changes nothing.
  auto before = rlp::EncodeToBytes(pool);
  ASSERT_FALSE(pool.DepositStake(kSource2, kLowTextHigh, Coins(300000), at));
  // Comparing whole encodings also catches a changed stake amount, which the candidate order alone
  // might not show.
  EXPECT_EQ(rlp::EncodeToBytes(pool), before);

  ASSERT_TRUE(pool.WithdrawStake(kSource1, kLowTextHigh, at));
  // Both withdrawals were made at 20,000,000, so both stakes become returnable at 20,028,800. One
  // block earlier nothing may be returned or removed, since the next call expects both.
  EXPECT_TRUE(pool.ReturnStakes(at + ReturnLockingPeriod - 1).empty()) << "still locked";
  auto returned = pool.ReturnStakes(at + ReturnLockingPeriod);
  ASSERT_EQ(returned.size(), 2u);
  // Stakes walked from the last to the first.
  EXPECT_EQ(returned[0]->Source, kSource2);
  EXPECT_EQ(returned[1]->Source, kSource1);
  EXPECT_EQ(Holders(pool), (std::vector<Address>{kThird})) << "a candidate without stakes goes";
}

}  // namespace
}  // namespace corvex::core
