// The relay node's five-field reward-distribution transaction: its wire form (read back by
// an independent RLP decoder), the refusal of the chain node's four-field body, the sign
// bytes and signature, and the text and JSON forms.
#include "chain/ledger/types/older/stake_reward_distribution.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "chain/ledger/types/sign_bytes.h"
#include "chain/ledger/types/tx_test_util.h"
#include "chain/ledger/types/tx_wire.h"
#include "platform/testkit/testkit.h"

namespace corvex::ledger::types::older {
namespace {

using nlohmann::json;
using testkit::BytesToHex;

StakeRewardDistributionTx Sample(uint8_t purpose, bool signed_) {
  StakeRewardDistributionTx tx;
  tx.Fee = NewCoins(0, 1000000000000);
  tx.Holder = testutil::Input(0x11, signed_);
  tx.Beneficiary = testutil::Output(0x22);
  tx.SplitBasisPoint = 500;
  tx.Purpose = purpose;
  return tx;
}

TEST(OlderStakeRewardDistributionInterop, WireFormHasFiveItemsPurposeLast) {
  if (!testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  json input = {{"encodings", json::array()}};
  const uint8_t purposes[] = {0, 2, 255};
  for (uint8_t p : purposes) {
    auto wire = TxToBytes(Sample(p, true));
    ASSERT_TRUE(wire) << wire.error().message();
    ASSERT_FALSE(wire->empty());
    EXPECT_EQ((*wire)[0], 0x0b) << "type code 11 leads";
    input["encodings"].push_back(BytesToHex(std::vector<uint8_t>(wire->begin() + 1, wire->end())));
    // The sign bytes are one Ethereum-shaped list of six items.
    input["encodings"].push_back(BytesToHex(Sample(p, true).SignBytes("mainnet")));
  }
  auto res = testkit::RunNode("block_header_oracle.mjs", {}, input.dump());
  ASSERT_EQ(res.exit_code, 0) << res.output;
  json got = json::parse(res.output);
  ASSERT_EQ(got.size(), 6u);
  const char* purposeItems[] = {"", "02", "ff"};  // an RLP integer: 0 is the empty string
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const json& body = got[2 * i];
    ASSERT_TRUE(body.contains("items")) << body.dump();
    ASSERT_EQ(body["items"].size(), 5u);
    EXPECT_EQ(body["items"][3], "01f4") << "split basis point 500";
    EXPECT_EQ(body["items"][4], purposeItems[i]);
    const json& sb = got[2 * i + 1];
    ASSERT_TRUE(sb.contains("items")) << sb.dump();
    ASSERT_EQ(sb["items"].size(), 6u);
    // The payload: RLP("mainnet") then the wire form with the holder's signature empty.
    auto unsigned_ = Sample(purposes[i], false);
    auto wire = TxToBytes(unsigned_);
    ASSERT_TRUE(wire);
    EXPECT_EQ(sb["items"][5], "876d61696e6e6574" + BytesToHex(*wire));
  }
}

TEST(OlderStakeRewardDistribution, BodiesOfTheTwoBuildsDoNotMix) {
  // Our five-field body round-trips.
  auto five = TxToBytes(Sample(2, true));
  ASSERT_TRUE(five);
  StakeRewardDistributionTx back;
  ASSERT_TRUE(rlp::DecodeBytes(std::span(*five).subspan(1), &back));
  EXPECT_EQ(back.Purpose, 2);
  EXPECT_EQ(back.SplitBasisPoint, 500u);
  EXPECT_EQ(back.Holder.Address, testutil::Addr(0x11));
  auto again = TxToBytes(back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *five);

  // The chain node's four-field body is one item short.
  types::StakeRewardDistributionTx four;
  four.Fee = NewCoins(0, 1);
  four.Holder = testutil::Input(0x11, true);
  four.Beneficiary = testutil::Output(0x22);
  four.SplitBasisPoint = 500;
  auto fourWire = types::TxToBytes(four);
  ASSERT_TRUE(fourWire);
  StakeRewardDistributionTx older;
  auto st = rlp::DecodeBytes(std::span(*fourWire).subspan(1), &older);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "rlp: too few elements for types.StakeRewardDistributionTx");

  // And the chain node's reader refuses the five-field body.
  auto chain = types::TxFromBytes(*five);
  EXPECT_FALSE(chain);
}

TEST(OlderStakeRewardDistribution, SignAndSetSignature) {
  StakeRewardDistributionTx tx = Sample(1, false);
  std::vector<uint8_t> secret(32, 0x07);
  auto key = crypto::PrivateKeyFromBytes(secret);
  ASSERT_TRUE(key);
  tx.Holder.Address = key->PublicKey().Address();
  const common::Bytes before = tx.SignBytes("testnet");

  auto sig = key->Sign(before);
  ASSERT_TRUE(sig);
  EXPECT_FALSE(tx.SetSignature(testutil::Addr(0x99), *sig)) << "not the holder";
  EXPECT_FALSE(tx.Holder.Signature.has_value());
  ASSERT_TRUE(tx.SetSignature(tx.Holder.Address, *sig));
  ASSERT_TRUE(tx.Holder.Signature.has_value());

  // The signature is left out of what is signed, and the record keeps it.
  EXPECT_EQ(tx.SignBytes("testnet"), before);
  EXPECT_TRUE(tx.Holder.Signature->Verify(tx.SignBytes("testnet"), tx.Holder.Address));
  EXPECT_NE(tx.SignBytes("mainnet"), before);
  // The purpose is signed: changing it breaks the signature.
  tx.Purpose = 2;
  EXPECT_FALSE(tx.Holder.Signature->Verify(tx.SignBytes("testnet"), tx.Holder.Address));
}

TEST(OlderStakeRewardDistribution, TextAndJsonCarryThePurpose) {
  StakeRewardDistributionTx tx = Sample(2, true);
  std::string text = tx.String();
  EXPECT_EQ(text, "StakeRewardDistributionTx{holder: " + testutil::Addr(0x11).Hex() +
                      ", beneficiary: " + testutil::Addr(0x22).Hex() +
                      ", split_basis_point: 500, purpose: 2}");

  nlohmann::ordered_json j = tx.MarshalJSON();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"fee", "holder", "beneficiary", "split_basis_point",
                                            "purpose"}));
  EXPECT_EQ(j["purpose"], 2);
  StakeRewardDistributionTx back;
  ASSERT_TRUE(back.UnmarshalJSON(j));
  EXPECT_EQ(*TxToBytes(back), *TxToBytes(tx));

  // A purpose beyond one byte is refused and the record is left as it was.
  j["purpose"] = 256;
  StakeRewardDistributionTx kept = Sample(7, false);
  auto st = kept.UnmarshalJSON(j);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("uint8"), std::string::npos) << st.error().message();
  EXPECT_EQ(kept.Purpose, 7);
}

}  // namespace
}  // namespace corvex::ledger::types::older
