// Sign bytes: the wrapper layout, which signatures are left out, the two signers of a
// service payment, the V2 deposit by purpose, and the Ethereum signing hash.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "chain/crypto/keys/keys.h"
#include "chain/crypto/keys/keccak.h"
#include "chain/ledger/types/eth.h"
#include "chain/ledger/types/sign_bytes.h"
#include "chain/ledger/types/tx_test_util.h"
#include "chain/ledger/types/tx_wire.h"
#include "chain/log/logger.h"
#include "platform/testkit/testkit.h"

namespace corvex::ledger::types {
namespace {

using testkit::BytesToHex;
using testkit::HexToBytes;
using testutil::Addr;
using testutil::Input;
using testutil::SampleTxs;
using testutil::SetSignatureOf;
using testutil::Sig;

std::string Hex(const common::Bytes& b) { return BytesToHex(b); }

TEST(SignBytes, WrapperLayoutAroundChainIDAndWire) {
  ReleaseFundTx tx = testutil::SmallRelease();
  std::string wire = BytesToHex(*TxToBytes(tx));
  ASSERT_EQ(wire.size(), 33u * 2);
  // payload: 87 "mainnet" (8 bytes) and the 33-byte wire form, a 41-byte string (a9).
  std::string want =
      "f843"
      "808080"
      "94" +
      std::string(40, '0') +
      "80"
      "a9"
      "876d61696e6e6574" +
      wire;
  EXPECT_EQ(Hex(tx.SignBytes("mainnet")), want);

  // A signature set on the signer changes neither the sign bytes nor itself.
  tx.Source.Signature = Sig(1);
  EXPECT_EQ(Hex(tx.SignBytes("mainnet")), want);
  EXPECT_EQ(*tx.Source.Signature, Sig(1));

  // A record that cannot be encoded signs the chain ID alone.
  tx.Fee = NewCoins(-1, 0);
  EXPECT_EQ(Hex(tx.SignBytes("mainnet")),
            "e2"
            "808080"
            "94" +
                std::string(40, '0') +
                "80"
                "88"
                "876d61696e6e6574");
}

TEST(SignBytes, EveryRecordLeavesItsSignerOut) {
  const auto unsigned_ = SampleTxs(false);
  const auto signed_ = SampleTxs(true);
  for (size_t i = 0; i < signed_.size(); ++i) {
    const auto& s = signed_[i];
    if (s.code == TxServicePayment) continue;  // two signers; below
    SCOPED_TRACE(s.name);
    common::Bytes got = s.tx->SignBytes("privatenet");
    EXPECT_EQ(Hex(got), Hex(unsigned_[i].tx->SignBytes("privatenet")));
    // The last item of the wrapper is the payload: RLP("privatenet") then the wire form
    // of the unsigned record (purpose 1 and 2 V2 deposits sign themselves).
    auto wire = TxToBytes(*unsigned_[i].tx);
    ASSERT_TRUE(wire);
    std::string payload = "8a" + testkit::ToHex("privatenet") + BytesToHex(*wire);
    EXPECT_EQ(Hex(got).substr(Hex(got).size() - payload.size()), payload);
    EXPECT_NE(Hex(got), Hex(s.tx->SignBytes("mainnet"))) << "the chain ID is signed";
  }
}

TEST(SignBytes, SendTxLeavesEveryInputOutAndFillsTheFirstMatch) {
  SendTx tx;
  tx.Fee = NewCoins(0, 1);
  tx.Inputs = {Input(1, false), Input(1, false), Input(2, false)};
  tx.Inputs[1].Sequence = 99;
  tx.Outputs = {testutil::Output(3)};
  const std::string before = Hex(tx.SignBytes("mainnet"));

  EXPECT_TRUE(tx.SetSignature(Addr(1), Sig(7)));
  EXPECT_EQ(tx.Inputs[0].Signature, Sig(7));
  EXPECT_FALSE(tx.Inputs[1].Signature.has_value()) << "only the first input of the address";
  EXPECT_FALSE(tx.Inputs[2].Signature.has_value());
  EXPECT_TRUE(tx.SetSignature(Addr(2), Sig(8)));
  EXPECT_EQ(Hex(tx.SignBytes("mainnet")), before);

  SendTx copy = tx;
  EXPECT_FALSE(tx.SetSignature(Addr(9), Sig(9)));
  EXPECT_EQ(Hex(*TxToBytes(tx)), Hex(*TxToBytes(copy))) << "no match changes nothing";
}

TEST(SignBytes, SetSignatureFillsOnlyTheSigner) {
  // The signer of each sample is the TxInput made from this number (tx_test_util.h).
  const std::map<std::string, uint8_t> signer = {{"CoinbaseTx", 1},
                                                 {"SlashTx", 4},
                                                 {"SendTx", 6},
                                                 {"ReserveFundTx", 9},
                                                 {"ReleaseFundTx", 10},
                                                 {"SplitRuleTx", 13},
                                                 {"SmartContractTx", 16},
                                                 {"DepositStakeTx", 18},
                                                 {"WithdrawStakeTx", 20},
                                                 {"DepositStakeTxV2", 22},
                                                 {"StakeRewardDistributionTx", 25}};
  for (const auto& s : SampleTxs(false)) {
    if (s.code == TxServicePayment) continue;
    SCOPED_TRACE(s.name);
    const std::string wire = Hex(*TxToBytes(*s.tx));
    const std::string sign = Hex(s.tx->SignBytes("mainnet"));
    // signer + 1 is the record's output, holder, beneficiary, slashed address or first
    // split (in a SendTx the second input, a signer too).
    std::vector<uint8_t> others = {0, 99};
    if (s.code != TxSend) others.push_back(signer.at(s.name) + 1);
    for (uint8_t other : others) {
      EXPECT_FALSE(SetSignatureOf(*s.tx, Addr(other), Sig(other)));
      EXPECT_EQ(Hex(*TxToBytes(*s.tx)), wire) << "a refused address changed the record";
    }
    ASSERT_TRUE(SetSignatureOf(*s.tx, Addr(signer.at(s.name)), Sig(1)));
    EXPECT_NE(Hex(*TxToBytes(*s.tx)), wire) << "the signature was not stored";
    EXPECT_EQ(Hex(s.tx->SignBytes("mainnet")), sign);
  }
}

TEST(SignBytes, ServicePaymentSignersSeeDifferentFields) {
  ServicePaymentTx base = static_cast<const ServicePaymentTx&>(*SampleTxs(true)[5].tx);
  const std::string src = Hex(base.SourceSignBytes("mainnet"));
  const std::string tgt = Hex(base.TargetSignBytes("mainnet"));
  EXPECT_NE(src, tgt);

  struct Change {
    const char* what;
    void (*apply)(ServicePaymentTx&);
    bool source_changes;
  };
  const Change changes[] = {
      {"fee", [](ServicePaymentTx& t) { t.Fee = NewCoins(1, 1); }, false},
      {"source sequence", [](ServicePaymentTx& t) { t.Source.Sequence++; }, false},
      {"source signature", [](ServicePaymentTx& t) { t.Source.Signature = Sig(40); }, false},
      {"target coins", [](ServicePaymentTx& t) { t.Target.Coins = NewCoins(0, 0); }, false},
      {"target sequence", [](ServicePaymentTx& t) { t.Target.Sequence++; }, false},
      {"source coins", [](ServicePaymentTx& t) { t.Source.Coins = NewCoins(1, 1); }, true},
      {"target address", [](ServicePaymentTx& t) { t.Target.Address = Addr(41); }, true},
      {"payment sequence", [](ServicePaymentTx& t) { t.PaymentSequence++; }, true},
      {"reserve sequence", [](ServicePaymentTx& t) { t.ReserveSequence++; }, true},
      {"resource ID", [](ServicePaymentTx& t) { t.ResourceID += "x"; }, true},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    ServicePaymentTx t = base;
    c.apply(t);
    EXPECT_EQ(Hex(t.SourceSignBytes("mainnet")) != src, c.source_changes);
    EXPECT_NE(Hex(t.TargetSignBytes("mainnet")), tgt) << "the target signs every change";
  }
  // The target's own signature alone is left out of what it signs.
  ServicePaymentTx t = base;
  t.SetTargetSignature(Sig(50));
  EXPECT_EQ(Hex(t.TargetSignBytes("mainnet")), tgt);
  t.SetSourceSignature(Sig(51));
  EXPECT_EQ(t.Source.Signature, Sig(51));
  EXPECT_EQ(Hex(*t.TxBytes()), Hex(*TxToBytes(t)));
  // The source signs the record with zero fee, its sequence 0, the target's address.
  ServicePaymentTx shaped = base;
  shaped.Fee = NewCoins(0, 0);
  shaped.Source.Sequence = 0;
  shaped.Source.Signature.reset();
  shaped.Target = TxInput();
  shaped.Target.Address = base.Target.Address;
  EXPECT_EQ(src, Hex(EncodeToSignBytes("mainnet", *TxToBytes(shaped))));

  EXPECT_THROW(base.SignBytes("mainnet"), log::PanicError);
}

TEST(SignBytes, DepositV2SignsByPurpose) {
  auto v2 = static_cast<const DepositStakeTxV2&>(*SampleTxs(true)[10].tx);
  DepositStakeTx v1;
  v1.Fee = v2.Fee;
  v1.Source = v2.Source;
  v1.Holder = v2.Holder;

  v2.Purpose = v1.Purpose = core::StakeForValidator;
  EXPECT_EQ(Hex(v2.SignBytes("mainnet")), Hex(v1.SignBytes("mainnet")));
  DepositStakeTxV2 noBls = v2;
  noBls.BlsPubkey.reset();
  noBls.HolderSig = Sig(60);
  EXPECT_EQ(Hex(noBls.SignBytes("mainnet")), Hex(v1.SignBytes("mainnet")))
      << "purpose 0 does not sign the BLS and holder fields";

  for (core::StakePurpose p : {core::StakeForSentrix, core::StakeForOstrel}) {
    SCOPED_TRACE(int(p));
    v2.Purpose = v1.Purpose = p;
    DepositStakeTxV2 unsigned_ = v2;
    unsigned_.Source.Signature.reset();
    EXPECT_EQ(Hex(v2.SignBytes("mainnet")),
              Hex(EncodeToSignBytes("mainnet", *TxToBytes(unsigned_))));
    EXPECT_NE(Hex(v2.SignBytes("mainnet")), Hex(v1.SignBytes("mainnet")));
    DepositStakeTxV2 other = v2;
    other.HolderSig = Sig(61);
    EXPECT_NE(Hex(other.SignBytes("mainnet")), Hex(v2.SignBytes("mainnet")));
  }
  v2.Purpose = 7;
  EXPECT_EQ(Hex(v2.SignBytes("mainnet")), Hex(EncodeToSignBytes("mainnet", {})));
}

TEST(EthSigningHash, Eip155ExampleAndEdges) {
  // EIP-155's example: nonce 9, gas price 20 gwei, gas 21000, to 0x3535..35, value 1
  // ether, no data, chain 1. Nonce 9 is sequence 10; the value is the Zolt amount.
  SmartContractTx tx;
  tx.From.Sequence = 10;
  tx.From.Coins.CorvexWei = mpz_class(12345);  // plays no part
  tx.From.Coins.ZoltWei = mpz_class("1000000000000000000");
  tx.To.Address.fill(0x35);
  tx.GasLimit = 21000;
  tx.GasPrice = mpz_class("20000000000");
  const std::string want = "0xdaf5a779ae972f972197303d7b574746c7ef83eadac0f2791ad23db92e4c8e53";
  EXPECT_EQ(tx.EthSigningHash("mainnet", 11354819).Hex(), want);
  EXPECT_NE(tx.EthSigningHash("mainnet", 11354820).Hex(), want) << "chain 361 from the fork";

  // The nine items for a contract creation from sequence 0: the nonce wraps to 2^64-1
  // and the recipient is the empty string.
  SmartContractTx create;
  create.GasLimit = 1;
  const std::string items =
      "88ffffffffffffffff"
      "80"
      "01"
      "80"
      "80"
      "80"
      "01"
      "80"
      "80";
  EXPECT_EQ(create.EthSigningHash("mainnet", 0).Hex(),
            crypto::Keccak256(HexToBytes("d1" + items)).Hex());
}

TEST(RLPHash, HashesTheEncodingAndEmptyOnFailure) {
  EthTransaction eth;
  eth.Nonce = 1;
  eth.To = Addr(1);
  eth.V = 37;
  eth.R = 1;
  eth.S = 2;
  auto enc = rlp::EncodeToBytes(eth);
  ASSERT_TRUE(enc);
  EXPECT_EQ(eth.Hash(), crypto::Keccak256(*enc));
  EXPECT_EQ(RLPHash(eth), eth.Hash()) << "a pooled hasher is reset between uses";
  EXPECT_EQ(RLPHash(NewCoins(-1, 0)), EmptyCodeHash());
  EXPECT_EQ(EmptyCodeHash().Hex(),
            "0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
}

}  // namespace
}  // namespace corvex::ledger::types
