/*
 * Checks the record of a staked node against exact bytes and text: its RLP encoding, its JSON and
 * printed forms, and the stake operations it passes to its holder. Each test starts from a new
 * Record(), one holder with a single stake of 1000 and a fixed key, so changes in one test do not
 * reach another. The encoding tests go out and back again and then feed in damaged input, while
 * the stake test walks one deposit through withdrawal and return at rising heights.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chain/core/keys_test_util.h"
#include "chain/core/ostrel.h"
#include "platform/testkit/testkit.h"

namespace corvex::core {
namespace {

using common::Address;
using crypto::bls::PublicKey;
using testkit::BytesToHex;
using testkit::HexToBytes;

PublicKey KeyOf(uint8_t n) {
  return testkeys::BlsKey([n](size_t) { return n; }).PublicKey();
}

// The mixed case is the checksum spelling, which the text form and error messages print back; hex
// made from raw bytes and the JSON form are lower case.
const Address kHolder = common::HexToAddress("0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed");
const Address kSource = common::HexToAddress("0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359");
const Address kOther = common::HexToAddress("0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB");

std::shared_ptr<Ostrel> Record() {
  return NewOstrel(NewStakeHolder(kHolder, {NewStake(kSource, mpz_class(1000))}), KeyOf(1));
}

TEST(Ostrel, RLPIsHolderListThenKey) {
  auto o = Record();
  // The prefixes of the expected holder build up from the inside: a stake is 21 + 3 + 1 + 9 = 34
  // bytes (e2), the stake list 35 (e3), and address plus list 21 + 36 = 57 (f839).
  auto holder = rlp::EncodeToBytes(*o->StakeHolder);
  ASSERT_TRUE(holder);
  std::string pk = BytesToHex(o->Pubkey.ToBytes());
  ASSERT_EQ(pk.size(), 96u);
  auto enc = rlp::EncodeToBytes(*o);
  ASSERT_TRUE(enc);
  // [[holder, [[source, 1000, false, 2^64-1]]], pubkey]
  EXPECT_EQ(BytesToHex(*holder),
            "f839"
            "94" +
                BytesToHex(kHolder) +
                "e3"
                "e2"
                "94" +
                BytesToHex(kSource) +
                "8203e8"
                "80"
                "88ffffffffffffffff");
  // The holder takes 59 bytes with its prefix and the key 1 + 48, together 108, hence f86c; b0 is
  // 0x80 + 48.
  EXPECT_EQ(BytesToHex(*enc), "f86c" + BytesToHex(*holder) + "b0" + pk);

  Ostrel back;
  ASSERT_TRUE(rlp::DecodeBytes(*enc, &back));
  ASSERT_NE(back.StakeHolder, nullptr);
  EXPECT_EQ(back.StakeHolder->Holder, kHolder);
  ASSERT_EQ(back.StakeHolder->Stakes.size(), 1u);
  EXPECT_EQ(back.StakeHolder->Stakes[0]->Source, kSource);
  EXPECT_EQ(back.StakeHolder->Stakes[0]->Amount, 1000);
  EXPECT_EQ(back.StakeHolder->Stakes[0]->ReturnHeight, InvalidReturnHeight);
  EXPECT_TRUE(back.Pubkey.Equals(o->Pubkey));
  EXPECT_EQ(rlp::EncodeToBytes(back), enc);

  // An empty key is written as the empty string and read back empty.
  o->Pubkey = PublicKey();
  enc = rlp::EncodeToBytes(*o);
  ASSERT_TRUE(enc);
  EXPECT_EQ(BytesToHex(*enc), "f83c" + BytesToHex(*holder) + "80");
  // back still holds the key from the first decode, so an empty result shows that decoding
  // overwrites the field.
  ASSERT_TRUE(rlp::DecodeBytes(*enc, &back));
  EXPECT_TRUE(back.Pubkey.IsEmpty());

  // Peers' malformed records fail to decode.
  const std::pair<const char*, std::string> bad[] = {
      {"empty list", "c0"},
      {"no key", "f83b" + BytesToHex(*holder)},
      {"key off the curve", "f86c" + BytesToHex(*holder) + "b0" + std::string(96, 'f')},
      {"short key", "f86b" + BytesToHex(*holder) + "af" + pk.substr(0, 94)},
      {"holder not a list",
       "d6"
       "94" +
           BytesToHex(kHolder) + "80"},
      {"holder without stakes",
       "d7"
       "d5"
       "94" +
           BytesToHex(kHolder) + "80"},
  };
  // The length prefixes add up in each bad record, so what the decoder refuses is the named flaw.
  // The short key, for one, has af = 0x80 + 47 and a total of 59 + 48 = 107 = 0x6b.
  for (const auto& [name, hex] : bad) {
    SCOPED_TRACE(name);
    Ostrel out;
    EXPECT_FALSE(rlp::DecodeBytes(HexToBytes(hex), &out));
  }
}

TEST(Ostrel, JSONHasTheHolderAtTopLevelAndNoKey) {
  auto o = Record();
  std::string want = R"({"Holder":"0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed","Stakes":[)"
                     R"({"source":"0xfb6916095ca1df60bb79ce92ce3ea74c37c5d359","amount":"1000",)"
                     R"("withdrawn":false,"return_height":"18446744073709551615"}]})";
  EXPECT_EQ(o->MarshalJSON().dump(), want);

  Ostrel back;
  // A key is set first so that the check below can see UnmarshalJSON clear it.
  back.Pubkey = KeyOf(2);
  ASSERT_TRUE(back.UnmarshalJSON(nlohmann::ordered_json::parse(want)));
  ASSERT_NE(back.StakeHolder, nullptr);
  EXPECT_EQ(back.StakeHolder->Holder, kHolder);
  EXPECT_EQ(back.TotalStake(), 1000);
  EXPECT_TRUE(back.Pubkey.IsEmpty());
  EXPECT_EQ(back.MarshalJSON().dump(), want);

  Ostrel keep = *Record();
  EXPECT_FALSE(keep.UnmarshalJSON(nlohmann::ordered_json::parse(R"({"Stakes":7})")));
  EXPECT_EQ(keep.MarshalJSON().dump(), want);
  EXPECT_FALSE(keep.Pubkey.IsEmpty());

  EXPECT_EQ(Ostrel{}.MarshalJSON().dump(), "{}");
}

TEST(Ostrel, StakeOperationsActOnTheHolder) {
  auto o = Record();
  ASSERT_TRUE(o->DepositStake(kSource, mpz_class(500)));
  ASSERT_TRUE(o->DepositStake(kOther, mpz_class(7)));
  EXPECT_EQ(o->StakeHolder->Stakes.size(), 2u);
  EXPECT_EQ(o->TotalStake(), 1507);

  // The stake of 1500 withdrawn at height 100 can be returned from 28900 on, 28800 later. It
  // leaves the total at once, so only the 7 remains, but the entry stays in the list until it is
  // returned.
  auto w = o->WithdrawStake(kSource, 100);
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)->ReturnHeight, 28900u);
  EXPECT_EQ(o->TotalStake(), 7);
  auto got = o->GetStake(kSource, true);
  ASSERT_TRUE(got);
  // These are pointers, so the lookup must yield the very object that the withdrawal returned.
  EXPECT_EQ(*got, *w);
  EXPECT_FALSE(o->GetStake(kOther, true));
  EXPECT_EQ(o->GetStake(kHolder, false).error().message(),
            "Cannot get stake for: 0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed");

  auto st = o->DepositStake(kSource, mpz_class(1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "Cannot deposit during the withdrawal locking period for: "
            "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359");
  // The bound is inclusive: one height earlier is refused and 28900 itself succeeds, which also
  // removes the entry from the list.
  auto early = o->ReturnStake(kSource, 28899);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "Cannot return, current height: 28899, return height: 28900");
  auto returned = o->ReturnStake(kSource, 28900);
  ASSERT_TRUE(returned);
  EXPECT_EQ((*returned)->Amount, 1500);
  ASSERT_EQ(o->StakeHolder->Stakes.size(), 1u);
  EXPECT_EQ(o->StakeHolder->Stakes[0]->Source, kOther);

  // A record without a holder has nothing to act on, and says so instead of crashing.
  Ostrel empty;
  EXPECT_EQ(empty.TotalStake(), 0);
  EXPECT_FALSE(empty.DepositStake(kSource, mpz_class(1)));
  EXPECT_FALSE(empty.WithdrawStake(kSource, 1));
  EXPECT_FALSE(empty.ReturnStake(kSource, 1));
  EXPECT_FALSE(empty.GetStake(kSource, false));
}

TEST(Ostrel, Text) {
  auto o = Record();
  EXPECT_EQ(o->String(),
            "{holder: 0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed, pubkey: " + o->Pubkey.String() +
                ", stakes :[{Source: 0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359, "
                "Amount: 1000, Withdrawn: false, ReturnHeight: "
                "18446744073709551615}]}");
  EXPECT_EQ(fmt::format("{}", Ostrel{}),
            "{holder: 0x0000000000000000000000000000000000000000, pubkey: , stakes :[]}");
}

}  // namespace
}  // namespace corvex::core
