// The JSON and text forms of the transaction records: exact forms for each shape of
// record, round trips of all twelve, and refusals.
#include <gtest/gtest.h>

#include <string>

#include "chain/ledger/types/tx_test_util.h"
#include "chain/ledger/types/tx_wire.h"
#include "platform/testkit/testkit.h"

namespace corvex::ledger::types {
namespace {

using nlohmann::ordered_json;
using testkit::BytesToHex;
using testutil::Addr;
using testutil::SampleTxs;
using testutil::Sig;

// A fresh record of the same type as tx, for decoding into.
std::shared_ptr<Tx> Blank(TxType code) {
  // The list is indexed by type code, so SampleTxs must keep its entries in TxType order; the
  // tests below index it in the same way.
  auto all = SampleTxs(false);
  // Going through the wire form gives a separate object of the right concrete type without a
  // switch over the types. It holds the unsigned sample's values, not zeros.
  auto wire = TxToBytes(*all[code].tx);
  auto fresh = TxFromBytes(*wire);
  return fresh ? *fresh : nullptr;
}

TEST(TxJson, PartsHaveTheirOwnForms) {
  TxInput in;
  in.Address = Addr(0xa0);
  in.Coins = NewCoins(1, 2);
  // 2^64-1 is the largest sequence. It lies far beyond 2^53, above which a reader that keeps
  // numbers as doubles loses digits, so the quoted form is what keeps it exact.
  in.Sequence = 18446744073709551615ull;
  EXPECT_EQ(in.MarshalJSON().dump(),
            R"({"address":"0xa0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3","coins":{"corvexwei":"1",)"
            R"("zoltwei":"2"},"sequence":"18446744073709551615","signature":null})");
  in.Signature = crypto::Signature(std::vector<uint8_t>{0xab, 0xcd});
  EXPECT_EQ(in.MarshalJSON()["signature"], "0xabcd");
  EXPECT_EQ(in.String(),
            "TxInput{" + Addr(0xa0).Hex() + ",1 CorvexWei, 2 ZoltWei,18446744073709551615,0xabcd}");

  // Coins{} leaves both amounts unset, and an unset amount is written as null, not as "0".
  TxOutput out{Addr(1), Coins{}};
  EXPECT_EQ(out.MarshalJSON().dump(), R"({"address":"0x0102030405060708090a0b0c0d0e0f1011121314",)"
                                      R"("coins":{"corvexwei":null,"zoltwei":null}})");
  Split split{Addr(1), 25};
  EXPECT_EQ(split.MarshalJSON().dump(),
            R"({"Address":"0x0102030405060708090a0b0c0d0e0f1011121314","Percentage":25})");
}

TEST(TxJson, RecordsWriteTheirKeysAndNumberForms) {
  const auto all = SampleTxs(true);
  // Keys in order, and how the numbers travel: quoted in the records with forms of
  // their own, plain in the others.
  struct Case {
    TxType code;
    std::string keys;
    // Empty when no number is checked, as for TxSend, whose nullptr in the next column is then not
    // read.
    std::string number_key;
    // Compared with its JSON type, so the string "1" would not pass for the number 1.
    ordered_json number;
  };
  const Case cases[] = {
      {TxCoinbase, "proposer outputs block_height", "block_height", "123456"},
      {TxSlash, "proposer slashed_address reserve_sequence slash_proof", "reserve_sequence", "77"},
      {TxSend, "fee inputs outputs", "", nullptr},
      {TxReserveFund, "fee source collateral resource_ids duration", "duration", "1000"},
      {TxReleaseFund, "fee source reserve_sequence", "reserve_sequence", "5"},
      {TxServicePayment, "fee source target payment_sequence reserve_sequence resource_id",
       "payment_sequence", "8"},
      {TxSplitRule, "fee resource_id initiator splits duration", "duration", "400"},
      {TxSmartContract, "from to gas_limit gas_price data", "gas_price", "4000000000000"},
      {TxDepositStake, "fee source holder purpose", "purpose", 1},
      {TxWithdrawStake, "fee source holder purpose", "purpose", 2},
      {TxDepositStakeV2, "fee source holder purpose BlsPubkey BlsPop HolderSig", "purpose", 2},
      {TxStakeRewardDistribution, "fee holder beneficiary split_basis_point", "split_basis_point",
       2500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(all[c.code].name);
    ordered_json j = all[c.code].tx->MarshalJSON();
    std::string keys;
    // ordered_json iterates in insertion order, so the joined names also show the order in which
    // MarshalJSON wrote them.
    for (auto it = j.begin(); it != j.end(); ++it) keys += (keys.empty() ? "" : " ") + it.key();
    EXPECT_EQ(keys, c.keys);
    // j is not const, so operator[] on a missing key adds a null member, and the case fails as an
    // ordinary mismatch.
    if (!c.number_key.empty()) EXPECT_EQ(j[c.number_key], c.number);
  }
  // Base64 of the four bytes de ad be ef: the first three give "3q2+", the last gives "7w" and two
  // padding signs.
  EXPECT_EQ(all[TxSlash].tx->MarshalJSON()["slash_proof"], "3q2+7w==");
  EXPECT_EQ(all[TxSmartContract].tx->MarshalJSON()["data"], "YIBgQA==");
  ordered_json v2 = all[TxDepositStakeV2].tx->MarshalJSON();
  // A BLS value that is present is written as an empty object, an absent one as null, as the
  // default record below shows.
  EXPECT_EQ(v2["BlsPubkey"].dump(), "{}");
  EXPECT_EQ(v2["BlsPop"].dump(), "{}");
  EXPECT_EQ(v2["HolderSig"], "0x" + BytesToHex(Sig(24).ToBytes()));
  EXPECT_EQ(DepositStakeTxV2().MarshalJSON()["BlsPubkey"], nullptr);
  // A SendTx's inputs keep TxInput's own form inside the plain one.
  EXPECT_EQ(all[TxSend].tx->MarshalJSON()["inputs"][0]["sequence"], "16");
}

TEST(TxJson, EveryRecordRoundTrips) {
  for (const auto& s : SampleTxs(true)) {
    SCOPED_TRACE(s.name);
    std::string text = s.tx->MarshalJSON().dump();
    auto back = Blank(s.code);
    ASSERT_TRUE(back);
    Status st = back->UnmarshalJSON(ordered_json::parse(text));
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(back->MarshalJSON().dump(), text);
    if (s.code == TxDepositStakeV2) {
      // The BLS values have no JSON content: they come back present and empty.
      auto& d = static_cast<DepositStakeTxV2&>(*back);
      ASSERT_TRUE(d.BlsPubkey && d.BlsPop);
      EXPECT_TRUE(d.BlsPubkey->IsEmpty());
      EXPECT_TRUE(d.BlsPop->IsEmpty());
      // Skips the wire comparison, because the JSON text carries no BLS content to rebuild those
      // bytes from.
      continue;
    }
    // Equal texts would not reveal a value that MarshalJSON leaves out, so the wire bytes are
    // compared as well.
    EXPECT_EQ(BytesToHex(*TxToBytes(*back)), BytesToHex(*TxToBytes(*s.tx)));
  }
}

TEST(TxJson, RefusalsLeaveTheRecordAsItWas) {
  struct Case {
    TxType code;
    const char* json;
    const char* error;
  };
  // Several cases sit just past a limit: 18446744073709551616 is 2^64, one more than a uint64
  // holds, and 256 is one more than a uint8 holds. "-1" fails as syntax, not as range, because the
  // unsigned parse takes no sign. "0x12" has two hex digits where a twenty-byte address needs 40.
  const Case cases[] = {
      {TxCoinbase, R"({"block_height":5})", "Uint64 must be formatted as string"},
      {TxReleaseFund, R"({"source":{"sequence":3}})", "Uint64 must be formatted as string"},
      {TxReleaseFund, R"({"reserve_sequence":"-1"})", "parsing \"-1\": invalid syntax"},
      {TxReleaseFund, R"({"reserve_sequence":"18446744073709551616"})",
       "parsing \"18446744073709551616\": value out of range"},
      {TxSmartContract, R"({"gas_price":10})", "Big number must be formatted as string"},
      {TxSmartContract, R"({"data":"!!"})", "illegal base64 data at input byte 0"},
      {TxSend, R"({"fee":{"zoltwei":1}})", "Big number must be formatted as string"},
      {TxSend, R"({"inputs":{}})",
       "json: cannot unmarshal object into Go struct field SendTx.inputs of type "
       "[]types.record"},
      {TxDepositStake, R"({"purpose":"1"})",
       "json: cannot unmarshal string into Go struct field DepositStakeTx.purpose of type uint8"},
      {TxDepositStake, R"({"purpose":256})",
       "json: cannot unmarshal number 256 into Go struct field DepositStakeTx.purpose of type "
       "uint8"},
      {TxSplitRule, R"({"splits":[{"Percentage":"3"}]})",
       "json: cannot unmarshal string into Go struct field Split.Percentage of type uint64"},
      {TxReserveFund, R"({"resource_ids":[1]})",
       "json: cannot unmarshal number 1 into Go struct field ReserveFundTx.resource_ids of type "
       "string"},
      {TxSlash, R"({"slashed_address":"0x12"})",
       "hex string has length 2, want 40 for common.Address"},
      {TxStakeRewardDistribution, R"([])",
       "json: cannot unmarshal array into Go value of type types.StakeRewardDistributionTx"},
  };
  const auto all = SampleTxs(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // This copies the pointer, not the record, so the decode acts on the sample itself and the
    // snapshot must be taken first.
    auto tx = all[c.code].tx;
    std::string before = tx->MarshalJSON().dump();
    Status st = tx->UnmarshalJSON(ordered_json::parse(c.json));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    // The sample is filled in, so a decoder that cleared or set fields before it failed would show
    // up here.
    EXPECT_EQ(tx->MarshalJSON().dump(), before);
  }
}

TEST(TxText, LogForms) {
  const auto all = SampleTxs(true);
  auto text = [&](TxType code) { return all[code].tx->String(); };
  // Addresses print in the EIP-55 form of Address::Hex.
  EXPECT_EQ(text(TxCoinbase), "CoinbaseTx{0x0->[TxOutput{" + Addr(2).Hex() +
                                  ",302 CorvexWei, 402 ZoltWei} TxOutput{" + Addr(3).Hex() +
                                  ",303 CorvexWei, 403 ZoltWei}]}");
  // Addr(5), the slashed address, comes first in hex; the list after the arrow is the twenty bytes
  // of Addr(4) in decimal, 4 to 23. The proof is hex here but base64 in the JSON.
  EXPECT_EQ(text(TxSlash), "SlashTx{" + Addr(5).Hex() +
                               "->[4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23], "
                               "reserve_sequence: 77, slash_proof: deadbeef}");
  // Cutting the text from a marker to its end checks the closing fields without spelling out the
  // addresses. A missing marker gives npos, on which substr throws, and the test fails.
  EXPECT_EQ(text(TxSmartContract).substr(text(TxSmartContract).find(", value")),
            ", value: 2016, gas_limit: 21000, gas_price: 4000000000000, data: 60806040}");
  EXPECT_EQ(text(TxDepositStake).substr(text(TxDepositStake).find(", stake")),
            ", stake: 1018, purpose: 1}");
  // A withdrawal draws its arrow leftwards, unlike the deposit text at the end of this test.
  EXPECT_NE(text(TxWithdrawStake).find(" <- "), std::string::npos);
  EXPECT_EQ(text(TxStakeRewardDistribution).substr(text(TxStakeRewardDistribution).find("split")),
            "split_basis_point: 2500}");
  EXPECT_EQ(text(TxServicePayment).substr(text(TxServicePayment).find("reserve_sequence")),
            "reserve_sequence: 9, resource_id: rid-c}");
  EXPECT_EQ(text(TxSplitRule).substr(text(TxSplitRule).find("splits")),
            "splits: [{" + Addr(14).Hex() + " 30} {" + Addr(15).Hex() + " 70}], duration: 400}");
  EXPECT_EQ(text(TxReserveFund).substr(text(TxReserveFund).find("resource_ids")),
            "resource_ids: [rid-a rid-b], duration: 1000}");
  // In a default record the stake amount and the BLS values are unset and must print as <nil>.
  // HolderSig has no place in the text.
  DepositStakeTxV2 bare;
  EXPECT_EQ(bare.String(),
            "DepositStakeTxV2{0x0000000000000000000000000000000000000000 -> "
            "0x0000000000000000000000000000000000000000, stake: <nil>, purpose: 0, BlsPubkey: "
            "<nil>, BlsPop: <nil>}");
}

TEST(TxParts, ValidateBasicRefusesNegativeCoins) {
  TxInput in;
  in.Coins = NewCoins(1, 0);
  EXPECT_TRUE(in.ValidateBasic().IsOK());
  // One negative amount is enough for a refusal, even beside a positive one; the last case below
  // makes the other amount negative.
  in.Coins = NewCoins(1, -1);
  common::Result r = in.ValidateBasic();
  EXPECT_EQ(r.Code, 100000);
  EXPECT_EQ(r.Message, "Invalid coins: 1 CorvexWei, -1 ZoltWei");
  ASSERT_TRUE(r.Info);
  EXPECT_TRUE(r.Info->empty());
  TxOutput out;
  EXPECT_TRUE(out.ValidateBasic().IsOK()) << "absent coins count as zero";
  out.Coins = NewCoins(-5, 0);
  EXPECT_EQ(out.ValidateBasic().Message, "Invalid coins: -5 CorvexWei, 0 ZoltWei");
}

}  // namespace
}  // namespace corvex::ledger::types
