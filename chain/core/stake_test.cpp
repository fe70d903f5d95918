/*
 * Tests the stake rules and the RLP, JSON and text forms of stakes and holders. The holder tests
 * run deposits, withdrawals and returns in sequence on one holder, so later checks depend on the
 * state earlier steps left. Failures are compared by their exact message through Err, which makes
 * the wording part of what is tested. The format tests compare encoded output with fixed text or
 * read it back, and feed malformed input to the decoders.
 */
#include "chain/core/stake.h"

#include <gtest/gtest.h>

#include "chain/common/json_number.h"
#include "platform/testkit/testkit.h"

namespace corvex::core {
namespace {

using common::Address;
using common::HexToAddress;

const Address kA = HexToAddress("0x1111111111111111111111111111111111111111");
const Address kB = HexToAddress("0x2222222222222222222222222222222222222222");
const Address kHolder = HexToAddress("0x00000000000000000000000000000000000000ff");

// A success gives no message, so comparing the result with an expected error text also fails when
// the call wrongly succeeds.
std::string Err(const Status& st) { return st ? "" : st.error().message(); }
template <typename T>
std::string Err(const Expected<T>& e) {
  return e ? "" : e.error().message();
}

// Two deposits from kA share one entry, 100 + 23 = 123, while kB gets its own even with amount 0.
TEST(StakeHolderTest, DepositsFromOneSourceAddUp) {
  StakeHolder h{kHolder, {}};
  ASSERT_TRUE(h.depositStake(kA, 100));
  ASSERT_TRUE(h.depositStake(kA, 23));
  ASSERT_TRUE(h.depositStake(kB, 0));  // zero is accepted
  ASSERT_EQ(h.Stakes.size(), 2u);
  EXPECT_EQ(h.Stakes[0]->Amount, 123);
  EXPECT_EQ(h.Stakes[0]->ReturnHeight, InvalidReturnHeight);
  EXPECT_EQ(h.TotalStake(), 123);

  // The sign is checked before the source is looked up, so the existing 123 is not reduced.
  EXPECT_EQ(Err(h.depositStake(kA, -1)), "Invalid stake: -1");
  EXPECT_EQ(h.TotalStake(), 123);
}

TEST(StakeHolderTest, WithdrawThenReturnAtTheLockingHeight) {
  StakeHolder h{kHolder, {}};
  ASSERT_TRUE(h.depositStake(kA, 5));
  ASSERT_TRUE(h.depositStake(kB, 7));

  // The missing withdrawal is reported before heights are compared.
  EXPECT_EQ(Err(h.returnStake(kA, 1)), "Cannot return, stake not withdrawn yet");
  auto w = h.withdrawStake(kA, 100);
  ASSERT_TRUE(w);
  EXPECT_TRUE((*w)->Withdrawn);
  // 100 + 28800, the withdrawal height plus ReturnLockingPeriod.
  EXPECT_EQ((*w)->ReturnHeight, 28900u);
  EXPECT_EQ(h.TotalStake(), 7);  // a withdrawn stake no longer counts
  // Had this second attempt gone through, the return height would have moved to 28901 and the
  // checks below would fail.
  EXPECT_EQ(Err(h.withdrawStake(kA, 101)),
            "Already withdrawn, cannot withdraw again for source: " + kA.Hex());
  EXPECT_EQ(Err(h.depositStake(kA, 1)),
            "Cannot deposit during the withdrawal locking period for: " + kA.Hex());

  // One block early is refused and the next height succeeds, which pins the comparison as
  // inclusive.
  EXPECT_EQ(Err(h.returnStake(kA, 28899)),
            "Cannot return, current height: 28899, return height: 28900");
  // The refused return must not have removed anything.
  ASSERT_EQ(h.Stakes.size(), 2u);
  auto r = h.returnStake(kA, 28900);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Amount, 5);
  ASSERT_EQ(h.Stakes.size(), 1u);
  EXPECT_EQ(h.Stakes[0]->Source, kB);

  // After the return the same source deposits again, as a new stake at the end.
  ASSERT_TRUE(h.depositStake(kA, 9));
  ASSERT_EQ(h.Stakes.size(), 2u);
  EXPECT_EQ(h.Stakes[1]->Source, kA);
  EXPECT_EQ(h.Stakes[1]->Amount, 9);
}

TEST(StakeHolderTest, UnknownSourcesAndLookup) {
  StakeHolder h{kHolder, {}};
  ASSERT_TRUE(h.depositStake(kA, 5));
  EXPECT_EQ(Err(h.withdrawStake(kB, 1)),
            "Cannot withdraw, no matched stake source address found: " + kB.Hex());
  EXPECT_EQ(Err(h.returnStake(kB, 1)),
            "Cannot return, no matched stake source address found: " + kB.Hex());
  EXPECT_EQ(Err(h.getStake(kB, false)), "Cannot get stake for: " + kB.Hex());

  ASSERT_TRUE(h.getStake(kA, false));
  // The stake exists but is not withdrawn, so the same lookup fails now and succeeds after the
  // withdrawal below.
  EXPECT_EQ(Err(h.getStake(kA, true)), "Cannot get stake for: " + kA.Hex());
  ASSERT_TRUE(h.withdrawStake(kA, 1));
  EXPECT_TRUE(h.getStake(kA, true));
}

TEST(StakeRLPTest, HolderIsNotWrittenAndFormsRoundTrip) {
  Stake s;
  // Set so that the empty Holder after decoding shows the field was left out of the bytes.
  s.Holder = kHolder;
  s.Source = kA;
  s.Amount = 1000;
  s.Withdrawn = true;
  s.ReturnHeight = 28900;
  auto b = rlp::EncodeToBytes(s);
  ASSERT_TRUE(b);
  // [source(20), 0x03e8, true, 0x70e4]
  EXPECT_EQ(testkit::BytesToHex(*b), "dc94" + std::string(40, '1') + "8203e8018270e4");

  Stake back;
  ASSERT_TRUE(rlp::DecodeBytes(*b, &back));
  EXPECT_TRUE(back.Holder.IsEmpty());
  EXPECT_EQ(back.Source, kA);
  EXPECT_EQ(back.Amount, 1000);
  EXPECT_TRUE(back.Withdrawn);
  EXPECT_EQ(back.ReturnHeight, 28900u);

  auto h = NewStakeHolder(kHolder, {NewStake(kA, 1), NewStake(kB, 2)});
  auto hb = rlp::EncodeToBytes(*h);
  ASSERT_TRUE(hb);
  StakeHolder h2;
  ASSERT_TRUE(rlp::DecodeBytes(*hb, &h2));
  EXPECT_EQ(h2.Holder, kHolder);
  ASSERT_EQ(h2.Stakes.size(), 2u);
  EXPECT_EQ(h2.Stakes[1]->Amount, 2);
  // The largest 64-bit value must survive encoding, as it marks a stake that was not withdrawn.
  EXPECT_EQ(h2.Stakes[1]->ReturnHeight, InvalidReturnHeight);
  // Encoding the decoded holder again must give the same bytes, which also covers fields not
  // compared above.
  EXPECT_EQ(*rlp::EncodeToBytes(h2), *hb);
}

TEST(StakeRLPTest, MalformedInputIsAnError) {
  const char* cases[] = {
      "c0",                                          // too few items
      "dd94" "1111111111111111111111111111111111111111" "8203e8018270e4" "80",  // truncated
      "de93" "11111111111111111111111111111111111111" "8203e80182" "70e4" "80",  // short source
      "dd94" "1111111111111111111111111111111111111111" "820003018270e4",  // non-canonical int
      "c2c0c0",                                      // holder not a string
  };
  // Each input goes to both decoders, so a new entry has to be invalid as a stake and as a holder.
  for (const char* hex : cases) {
    Stake s;
    StakeHolder h;
    EXPECT_FALSE(rlp::DecodeBytes(testkit::HexToBytes(hex), &s)) << hex;
    EXPECT_FALSE(rlp::DecodeBytes(testkit::HexToBytes(hex), &h)) << hex;
  }
}

TEST(StakeJSONTest, QuotedNumbersAndZeroHolder) {
  // 10^21 is above the 64-bit range, so the amount must be carried as a big integer all the way.
  auto s = NewStake(kA, mpz_class("1000000000000000000000"));
  s->Holder = kHolder;
  nlohmann::ordered_json j = s->MarshalJSON();
  // The comparison is on the whole text, so the order in which MarshalJSON adds its members
  // matters too.
  EXPECT_EQ(j.dump(),
            R"({"source":"0x1111111111111111111111111111111111111111",)"
            R"("amount":"1000000000000000000000","withdrawn":false,)"
            R"("return_height":"18446744073709551615"})");
  Stake back;
  ASSERT_TRUE(back.UnmarshalJSON(j));
  EXPECT_TRUE(back.Holder.IsEmpty());
  EXPECT_EQ(back.Source, kA);
  EXPECT_EQ(back.Amount, s->Amount);
  EXPECT_EQ(back.ReturnHeight, InvalidReturnHeight);

  StakeJSON sj = NewStakeJSON(*s);
  EXPECT_EQ(sj.ReturnHeight.get_str(), "18446744073709551615");
  // Both 32-bit halves are 0xffffffff here, so a bit lost in splitting or joining them would show.
  EXPECT_EQ(sj.Stake().ReturnHeight, InvalidReturnHeight);
}

TEST(StakeJSONTest, BadInputLeavesTheStakeUnchanged) {
  struct Case {
    const char* json;
    const char* error;  // empty: any error
  };
  // The first case has a valid source and fails only at the amount, so a reader that wrote
  // straight into the stake would already have replaced kB.
  const Case cases[] = {
      {R"({"source":"0x1111111111111111111111111111111111111111","amount":5,"withdrawn":false,"return_height":"1"})",
       "Big number must be formatted as string"},
      {R"({"amount":"x","return_height":"1"})", "Failed to parse big.Int"},
      {R"({"amount":"5"})", ""},
      {R"({"amount":"5","return_height":null})", ""},
      {R"({"source":"0x11","amount":"5","return_height":"1"})", ""},
      {R"({"withdrawn":"yes","return_height":"1"})", ""},
      {R"([1,2])", ""},
  };
  for (const Case& c : cases) {
    // A fresh stake for each case, with values that differ from those in the inputs.
    Stake s = *NewStake(kB, 42);
    Status st = s.UnmarshalJSON(nlohmann::ordered_json::parse(c.json));
    ASSERT_FALSE(st) << c.json;
    if (*c.error) EXPECT_EQ(st.error().message(), c.error) << c.json;
    EXPECT_EQ(s.Source, kB);
    EXPECT_EQ(s.Amount, 42);
  }
}

TEST(StakeTextTest, TextForms) {
  auto h = NewStakeHolder(kHolder, {NewStake(kA, 3)});
  EXPECT_EQ(h->Stakes[0]->String(), "{Source: " + kA.Hex() +
                                        ", Amount: 3, Withdrawn: false, ReturnHeight: "
                                        "18446744073709551615}");
  EXPECT_EQ(h->String(), "{holder: " + kHolder.Hex() + ", stakes :[" + h->Stakes[0]->String() + "]}");
  nlohmann::ordered_json j = h->MarshalJSON();
  StakeHolder back;
  ASSERT_TRUE(back.UnmarshalJSON(j));
  // The text form stands in for a field by field comparison: it contains the holder and each
  // stake's source, amount, flag and return height.
  EXPECT_EQ(back.String(), h->String());
}

}  // namespace
}  // namespace corvex::core
