// Accounts and their reserved funds: the reserve, release and transfer rules with their
// boundary tables, the overspending proof, and the JSON and RLP forms of the account,
// slash intent, log and balance-change records.
#include "chain/ledger/types/account.h"

#include <gtest/gtest.h>

#include <string>

#include "chain/ledger/types/eth.h"
#include "chain/ledger/types/log.h"
#include "chain/ledger/types/tx_test_util.h"
#include "platform/testkit/testkit.h"

namespace corvex::ledger::types {
namespace {

using nlohmann::ordered_json;
using testkit::BytesToHex;
using testutil::Addr;

// The tests below compute their expected balances from these 1000s, and the empty code hash makes
// this a plain account, not a contract.
Account Rich() {
  Account a;
  a.Address = Addr(1);
  a.Balance = NewCoins(1000, 1000);
  a.CodeHash = EmptyCodeHash();
  return a;
}

// Success folds into the empty string, so passing and failing rows share one error column.
std::string Err(const Status& st) { return st ? "" : st.error().message(); }

TEST(ReservedFunds, CheckReserveFundTable) {
  Account a = Rich();
  // Leaves 997 CorvexWei (1000 - 2 - 1) and sequence 5 in use. The row asking for 990 + 10 is
  // therefore three short. The fourth argument here is an end height, while CheckReserveFund takes
  // a duration.
  a.ReserveFund(NewCoins(2, 0), NewCoins(1, 0), {"r"}, 500, 5);
  struct Case {
    Coins collateral, fund;
    uint64_t duration, seq;
    std::string error;
  };
  // Both ends of the duration range, 300 and 43200, are allowed. Collateral (10,1) beats fund
  // (10,0) by its Zolt alone, while (11,0) against (10,1) fails because spare Corvex does not make
  // up for missing Zolt.
  const Case cases[] = {
      {NewCoins(10, 1), NewCoins(10, 0), 300, 6, ""},
      {NewCoins(10, 1), NewCoins(10, 0), 43200, 6, ""},
      {NewCoins(10, 1), NewCoins(10, 0), 299, 6, "Duration is out of permitted range"},
      {NewCoins(10, 1), NewCoins(10, 0), 43201, 6, "Duration is out of permitted range"},
      {NewCoins(-1, 1), NewCoins(0, 0), 300, 6, "Invalid collateral"},
      {NewCoins(10, 1), NewCoins(0, -1), 300, 6, "Invalid fund"},
      {NewCoins(990, 1), NewCoins(10, 0), 300, 6, "Not enough balance"},
      {NewCoins(10, 0), NewCoins(10, 0), 300, 6,
       "Collateral should be strictly greater than the fund"},
      {NewCoins(11, 0), NewCoins(10, 1), 300, 6,
       "Collateral should be strictly greater than the fund"},
      {NewCoins(10, 1), NewCoins(10, 0), 300, 5, "ReserveSequence should be strictly increasing"},
      {NewCoins(10, 1), NewCoins(10, 0), 300, 4, "ReserveSequence should be strictly increasing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.collateral.String() + " / " + c.fund.String() + " for " +
                 std::to_string(c.duration) + " seq " + std::to_string(c.seq));
    EXPECT_EQ(Err(a.CheckReserveFund(c.collateral, c.fund, c.duration, c.seq)), c.error);
  }
}

// A fund ending at height 100 stays locked through 104 and can be released from 105 on.
TEST(ReservedFunds, ReserveAndReleaseAroundTheFreezePeriod) {
  Account a = Rich();
  Coins collateral;
  collateral.CorvexWei = mpz_class(20);  // Zolt absent: stored as zero
  a.ReserveFund(collateral, NewCoins(10, 0), {"r1"}, 100, 1);
  a.ReserveFund(NewCoins(2, 0), NewCoins(1, 0), {"r2"}, 200, 2);
  // 1000 - (20 + 10) - (2 + 1): collateral and fund both leave the balance when reserved.
  EXPECT_EQ(a.Balance.String(), "967 CorvexWei, 1000 ZoltWei");
  ASSERT_EQ(a.ReservedFunds.size(), 2u);
  EXPECT_EQ(a.ReservedFunds[0].Collateral.String(), "20 CorvexWei, 0 ZoltWei");
  EXPECT_EQ(a.ReservedFunds[0].UsedFund.String(), "0 CorvexWei, 0 ZoltWei");

  EXPECT_EQ(Err(a.CheckReleaseFund(104, 1)), "Fund cannot be released until blockheight 105");
  EXPECT_EQ(Err(a.CheckReleaseFund(105, 1)), "");
  EXPECT_EQ(Err(a.CheckReleaseFund(105, 3)), "No matching ReserveSequence");

  a.ReleaseExpiredFunds(104);
  EXPECT_EQ(a.ReservedFunds.size(), 2u);
  // Usage is set by hand to see the remainder refunded: 967 + (10 - 4) + 20 = 993. The second fund
  // ends at 200 and must survive the same call.
  a.ReservedFunds[0].UsedFund = NewCoins(4, 0);
  a.UpdateToHeight(105);
  ASSERT_EQ(a.ReservedFunds.size(), 1u);
  EXPECT_EQ(a.ReservedFunds[0].ReserveSequence, 2u);
  EXPECT_EQ(a.Balance.String(), "993 CorvexWei, 1000 ZoltWei") << "remaining 6 + collateral 20";

  // ReleaseFund ignores the height; an overused fund gives back only its collateral.
  a.ReservedFunds[0].UsedFund = NewCoins(5, 0);
  // Usage of 5 on a fund of 1 leaves -4, which must not be charged: 993 + 2 = 995, not 991.
  a.ReleaseFund(0, 2);
  EXPECT_TRUE(a.ReservedFunds.empty());
  EXPECT_EQ(a.Balance.String(), "995 CorvexWei, 1000 ZoltWei");
  // The fund is gone, so a repeated release must not pay the collateral twice.
  a.ReleaseFund(0, 2);
  EXPECT_EQ(a.Balance.String(), "995 CorvexWei, 1000 ZoltWei");
}

ServicePaymentTx Payment(const common::Address& target, uint64_t seq, const std::string& rid,
                         int64_t amount) {
  ServicePaymentTx p;
  p.Source.Address = Addr(1);
  p.Source.Coins = NewCoins(amount, 0);
  p.Target.Address = target;
  p.PaymentSequence = seq;
  p.ReserveSequence = 1;
  p.ResourceID = rid;
  return p;
}

TEST(ReservedFunds, TransferChecksExpiryAndPaymentSequences) {
  Account a = Rich();
  a.ReserveFund(NewCoins(20, 0), NewCoins(10, 0), {"r1"}, 100, 1);
  Account target, other;
  target.Address = Addr(2);
  other.Address = Addr(3);
  // Payment sequences run per target address: 3 and 7 make 8 the next valid one for target, while
  // 50 counts for other alone.
  a.ReservedFunds[0].RecordTransfer(Payment(target.Address, 3, "r1", 1));
  a.ReservedFunds[0].RecordTransfer(Payment(target.Address, 7, "r1", 1));
  a.ReservedFunds[0].RecordTransfer(Payment(other.Address, 50, "r1", 1));

  const Coins amount = NewCoins(1, 0);
  const std::string addrHex = "02030405060708090A0B0C0D0E0F101112131415";
  struct Case {
    const Account* target;
    uint64_t paySeq, height, reserveSeq;
    std::string error;
  };
  // A transfer is still allowed at the end height 100 and refused at 101, although release has to
  // wait longer. Sequences 3 and 7 get the same answer because the bound is the highest recorded
  // one plus one.
  const Case cases[] = {
      {&target, 8, 100, 1, ""},
      {&target, 8, 101, 1, "Already expired"},
      {&target, 7, 50, 1,
       "Invalid payment sequence for address " + addrHex + ": 7, expected at least 8"},
      {&target, 3, 50, 1,
       "Invalid payment sequence for address " + addrHex + ": 3, expected at least 8"},
      {&other, 51, 50, 1, ""},
      {&target, 8, 50, 2, "No matching ReservedFund with reserveSequence 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.paySeq) + " at " + std::to_string(c.height));
    EXPECT_EQ(Err(a.CheckTransferReservedFund(*c.target, amount, c.paySeq, c.height, c.reserveSeq)),
              c.error);
  }
  // Without records for the address, the first valid payment sequence is 1.
  Account fresh;
  fresh.Address = Addr(9);
  EXPECT_EQ(Err(a.CheckTransferReservedFund(fresh, amount, 1, 50, 1)), "");
  EXPECT_EQ(Err(a.CheckTransferReservedFund(fresh, amount, 0, 50, 1)),
            "Invalid payment sequence for address 090A0B0C0D0E0F101112131415161718191A1B1C: 0, "
            "expected at least 1");
}

TEST(ReservedFunds, TransferPaysOrProvesOverspending) {
  Account a = Rich();
  a.ReserveFund(NewCoins(20, 0), NewCoins(10, 0), {"other"}, 100, 1);
  // ReserveFund accepts a repeated sequence; refusing it is the job of CheckReserveFund. That
  // gives two funds under sequence 1, told apart by resource.
  a.ReserveFund(NewCoins(20, 0), NewCoins(10, 0), {"r1"}, 100, 1);  // same sequence
  Account t1, t2;
  t1.Address = Addr(2);
  t2.Address = Addr(3);

  // The first fund of the sequence lacks the resource: the second one pays.
  auto [slash, intent] = a.TransferReservedFund({{&t1, NewCoins(4, 0)}, {&t2, NewCoins(2, 0)}}, 0,
                                                1, Payment(t1.Address, 1, "r1", 6));
  // The 4 and 2 paid out make one charge of 6 on the matching fund and a single transfer record.
  EXPECT_FALSE(slash);
  EXPECT_TRUE(intent.Proof.empty());
  EXPECT_EQ(t1.Balance.String(), "4 CorvexWei, 0 ZoltWei");
  EXPECT_EQ(t2.Balance.String(), "2 CorvexWei, 0 ZoltWei");
  EXPECT_EQ(a.ReservedFunds[1].UsedFund.String(), "6 CorvexWei, 0 ZoltWei");
  EXPECT_EQ(a.ReservedFunds[1].TransferRecords.size(), 1u);
  EXPECT_TRUE(a.ReservedFunds[0].TransferRecords.empty());

  // 5 more is beyond the 4 left: nothing changes and the proof holds both payments.
  const ServicePaymentTx over = Payment(t1.Address, 2, "r1", 5);
  // The refused payment, which would bring usage to 11 of 10, is not recorded in the fund; the
  // proof carries it.
  auto [slash2, intent2] = a.TransferReservedFund({{&t1, NewCoins(5, 0)}}, 0, 1, over);
  EXPECT_TRUE(slash2);
  EXPECT_EQ(t1.Balance.String(), "4 CorvexWei, 0 ZoltWei");
  EXPECT_EQ(a.ReservedFunds[1].UsedFund.String(), "6 CorvexWei, 0 ZoltWei");
  EXPECT_EQ(a.ReservedFunds[1].TransferRecords.size(), 1u);
  EXPECT_EQ(intent2.Address, a.Address);
  EXPECT_EQ(intent2.ReserveSequence, 1u);
  OverspendingProof proof;
  ASSERT_TRUE(rlp::DecodeBytes(intent2.Proof, &proof));
  EXPECT_EQ(proof.ReserveSequence, 1u);
  ASSERT_EQ(proof.ServicePayments.size(), 2u);
  EXPECT_EQ(proof.ServicePayments[0].PaymentSequence, 1u);
  EXPECT_EQ(BytesToHex(*rlp::EncodeToBytes(proof.ServicePayments[1])),
            BytesToHex(*rlp::EncodeToBytes(over)))
      << "the rejected payment last";
  // The proof is [ReserveSequence, [payment bodies]]: 01, then the list of the two.
  auto body0 = rlp::EncodeToBytes(proof.ServicePayments[0]);
  ASSERT_TRUE(body0);
  // 01 is the reserve sequence, and the f begins the header of the payment list: RLP lists with
  // more than 55 payload bytes start at f8.
  EXPECT_NE(BytesToHex(intent2.Proof).find("01f"), std::string::npos);
  EXPECT_NE(BytesToHex(intent2.Proof).find(BytesToHex(*body0)), std::string::npos);

  // No fund with the resource: nothing happens.
  auto [slash3, intent3] =
      a.TransferReservedFund({{&t1, NewCoins(1, 0)}}, 0, 1, Payment(t1.Address, 3, "missing", 1));
  // False only says there is nothing to slash. The balance of t1 is unchanged, so a caller cannot
  // take it as a sign of payment.
  EXPECT_FALSE(slash3);
  EXPECT_EQ(t1.Balance.String(), "4 CorvexWei, 0 ZoltWei");
}

// The JSON form leaves the address out and decoding drops it, so whoever loads an account and
// needs Address has to set it afterwards.
TEST(Accounts, JsonFormCarriesNoAddress) {
  Account a = Rich();
  a.Sequence = 7;
  a.LastUpdatedBlockHeight = 99;
  a.Root = common::HexToHash("0x01");
  a.ReserveFund(NewCoins(20, 0), NewCoins(10, 0), {"r1"}, 100, 1);
  a.ReservedFunds[0].RecordTransfer(Payment(Addr(2), 1, "r1", 1));
  ordered_json j = a.MarshalJSON();
  std::string keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys += it.key() + " ";
  EXPECT_EQ(keys, "sequence coins reserved_funds last_updated_block_height root code ");
  EXPECT_EQ(j["sequence"], "7");
  EXPECT_EQ(j["last_updated_block_height"], "99");
  EXPECT_EQ(j["code"], EmptyCodeHash().Hex());
  EXPECT_EQ(j["reserved_funds"][0]["end_block_height"], "100");
  EXPECT_EQ(j["reserved_funds"][0]["transfer_records"][0]["service_payment"]["payment_sequence"],
            "1");

  ordered_json withAddress = j;
  withAddress["address"] = Addr(5).MarshalText();
  Account back;
  // Starts from a non-empty address and input that carries one, so an empty result shows that
  // decoding clears the field rather than keeping or reading it.
  back.Address = Addr(6);
  ASSERT_TRUE(back.UnmarshalJSON(withAddress));
  EXPECT_TRUE(back.Address.IsEmpty()) << "decoding clears the address";
  EXPECT_EQ(back.MarshalJSON().dump(), j.dump());
  EXPECT_FALSE(back.IsASmartContract());
  back.CodeHash = common::HexToHash("0x02");
  EXPECT_TRUE(back.IsASmartContract());

  Account bad;
  EXPECT_EQ(Err(bad.UnmarshalJSON(ordered_json::parse(R"({"sequence":7})"))),
            "Uint64 must be formatted as string");

  EXPECT_EQ(AccountString(nullptr), "nil-Account");
  EXPECT_EQ(CopyAccount(nullptr), nullptr);
  auto copy = CopyAccount(&a);
  ASSERT_TRUE(copy);
  // ReservedFunds is nested, so a change through the copy would show up in the original if its
  // storage were shared.
  copy->ReservedFunds[0].UsedFund = NewCoins(1, 1);
  EXPECT_EQ(a.ReservedFunds[0].UsedFund.String(), "0 CorvexWei, 0 ZoltWei") << "deep copy";
  EXPECT_EQ(a.String().substr(0, 8 + 42), "Account{" + a.Address.Hex());
}

TEST(Accounts, SlashIntentLogAndBalanceChangeForms) {
  // The proof bytes ab 01 appear as hex in String but as base64, qwE=, in JSON.
  SlashIntent si{Addr(1), 4, common::Bytes{0xab, 0x01}};
  EXPECT_EQ(si.String(), "SlashIntent{" + Addr(1).Hex() + " 4 ab01}");
  EXPECT_EQ(SlashIntentString(nullptr), "nil-SlashIntent");
  EXPECT_EQ(si.MarshalJSON().dump(),
            R"({"Address":"0x0102030405060708090a0b0c0d0e0f1011121314","ReserveSequence":"4",)"
            R"("Proof":"qwE="})");
  SlashIntent back;
  ASSERT_TRUE(back.UnmarshalJSON(si.MarshalJSON()));
  EXPECT_EQ(back.String(), si.String());

  Log log{Addr(1), {common::HexToHash("0x01")}, common::Bytes{0xff}};
  auto enc = rlp::EncodeToBytes(log);
  ASSERT_TRUE(enc);
  // Header f839: the payload is 57 bytes, over the 55 that fit the short form. That is 21 for the
  // address (94 and 20 bytes), 34 for the topic list (e1, a0 and 32 bytes) and 2 for the data,
  // where ff needs the 81 prefix because it is not below 80 hex.
  EXPECT_EQ(BytesToHex(*enc), "f83994" + BytesToHex(Addr(1)) + "e1a0" +
                                  BytesToHex(common::HexToHash("0x01")) + "81ff");
  Log logBack;
  ASSERT_TRUE(rlp::DecodeBytes(*enc, &logBack));
  EXPECT_EQ(logBack.MarshalJSON().dump(),
            R"({"address":"0x0102030405060708090a0b0c0d0e0f1011121314","topics":[")" +
                common::HexToHash("0x01").Hex() + R"("],"data":"/w=="})");
  Log logJson;
  ASSERT_TRUE(logJson.UnmarshalJSON(log.MarshalJSON()));
  EXPECT_EQ(BytesToHex(*rlp::EncodeToBytes(logJson)), BytesToHex(*enc));

  BalanceChange bc{Addr(2), 1, true, mpz_class(300)};
  auto bcEnc = rlp::EncodeToBytes(bc);
  ASSERT_TRUE(bcEnc);
  // da is c0 plus 26 payload bytes: 21 for the address, 1 for the token type, 1 for the flag and 3
  // for 300, which is 012c behind its length byte 82.
  EXPECT_EQ(BytesToHex(*bcEnc), "da94" + BytesToHex(Addr(2)) +
                                    "0101"
                                    "82012c");
  EXPECT_EQ(bc.MarshalJSON().dump(),
            R"({"address":"0x02030405060708090a0b0c0d0e0f101112131415","token_type":1,)"
            R"("is_negative":true,"delta":300})");
  BalanceChange bcBack;
  ASSERT_TRUE(bcBack.UnmarshalJSON(bc.MarshalJSON()));
  EXPECT_EQ(BytesToHex(*rlp::EncodeToBytes(bcBack)), BytesToHex(*bcEnc));
  // 10^20 is beyond 64 bits, and delta turns from a JSON number into a string; the reader has to
  // take both forms.
  bc.Delta = mpz_class("100000000000000000000");
  EXPECT_EQ(bc.MarshalJSON()["delta"], "100000000000000000000");
  ASSERT_TRUE(bcBack.UnmarshalJSON(bc.MarshalJSON()));
  EXPECT_EQ(bcBack.Delta, bc.Delta);
  // Delta is a magnitude with its sign in is_negative, so a negative number is refused, and the
  // flag must be a JSON boolean, not 1.
  EXPECT_FALSE(bcBack.UnmarshalJSON(ordered_json::parse(R"({"delta":-1})")));
  EXPECT_FALSE(bcBack.UnmarshalJSON(ordered_json::parse(R"({"is_negative":1})")));
}

}  // namespace
}  // namespace corvex::ledger::types
