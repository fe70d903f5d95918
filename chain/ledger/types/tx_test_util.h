// One filled record of each of the twelve transaction types, for the tests of this
// folder, its interop test, fuzz seeds and benchmarks. Every field holds a value that
// differs from its zero, so a field left out of a form shows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chain/core/keys_test_util.h"
#include "chain/ledger/types/tx.h"

namespace corvex::ledger::types::testutil {

// Byte i is n + i, cut to 8 bits, so Addr(1) is 01 02 03 and so on. Neighbouring bytes differ,
// which makes a shifted or reversed copy visible, and two different n give addresses that differ
// in every byte.
inline common::Address Addr(uint8_t n) {
  common::Address a;
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(n + i);
  return a;
}

// A 65-byte counting pattern, not the result of signing anything: byte i is 3n + i cut to 8 bits.
// Sig(4) starts 0c 0d 0e and ends in 00. Use it where only the bytes matter, not where a signature
// is verified.
inline crypto::Signature Sig(uint8_t n) {
  std::vector<uint8_t> b(65);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(n * 3 + i);
  // Replaces the pattern's last byte by the parity of n, so it is always 0 or 1.
  b[64] = n % 2;
  return crypto::Signature(std::move(b));
}

// Derives each number from n: Input(4, ...) has coins (1004, 2004) and sequence 14. Without a
// signature the optional stays unset, which is not the same in memory as a present, empty
// signature, though both have the same wire form.
inline TxInput Input(uint8_t n, bool withSignature) {
  TxInput in;
  in.Address = Addr(n);
  in.Coins = NewCoins(1000 + n, 2000 + n);
  in.Sequence = 10 + n;
  if (withSignature) in.Signature = Sig(n);
  return in;
}

// The bases 300 and 400 keep these amounts apart from those of Input for the small n used here, so
// coins taken from the wrong side show up.
inline TxOutput Output(uint8_t n) {
  TxOutput out;
  out.Address = Addr(n);
  out.Coins = NewCoins(300 + n, 400 + n);
  return out;
}

// A ReleaseFundTx small enough to spell out: fee (0,0), source 0x11.. with coins (0,5),
// sequence 1 and no signature, reserve sequence 7.
inline ReleaseFundTx SmallRelease() {
  ReleaseFundTx tx;
  tx.Fee = NewCoins(0, 0);
  // One repeated byte lets a test write the address as twenty times "11".
  tx.Source.Address.fill(0x11);
  tx.Source.Coins = NewCoins(0, 5);
  tx.Source.Sequence = 1;
  tx.ReserveSequence = 7;
  return tx;
}

// A record with what is expected of it. The code is written by hand rather than taken from
// TxTypeOf, so a test can check one against the other; the name labels failures.
struct NamedTx {
  std::string name;
  TxType code;
  std::shared_ptr<Tx> tx;
};

// The twelve records in type-code order.
inline std::vector<NamedTx> SampleTxs(bool withSignatures) {
  // Each Input, Output, Addr and Sig call below takes its own n, running from 1 to 26, so a value
  // that lands in the wrong field or record differs from the expected one. Keep the numbers
  // distinct when adding a record, and keep the order of the type codes.
  std::vector<NamedTx> out;
  {
    auto t = std::make_shared<CoinbaseTx>();
    t->Proposer = Input(1, withSignatures);
    t->Outputs = {Output(2), Output(3)};
    t->BlockHeight = 123456;
    out.push_back({"CoinbaseTx", TxCoinbase, t});
  }
  {
    auto t = std::make_shared<SlashTx>();
    t->Proposer = Input(4, withSignatures);
    t->SlashedAddress = Addr(5);
    t->ReserveSequence = 77;
    t->SlashProof = common::Bytes{0xde, 0xad, 0xbe, 0xef};
    out.push_back({"SlashTx", TxSlash, t});
  }
  {
    auto t = std::make_shared<SendTx>();
    t->Fee = NewCoins(0, 1000000000000);
    t->Inputs = {Input(6, withSignatures), Input(7, withSignatures)};
    t->Outputs = {Output(8)};
    out.push_back({"SendTx", TxSend, t});
  }
  {
    auto t = std::make_shared<ReserveFundTx>();
    t->Fee = NewCoins(1, 2);
    t->Source = Input(9, withSignatures);
    t->Collateral = NewCoins(50, 60);
    t->ResourceIDs = {"rid-a", "rid-b"};
    t->Duration = 1000;
    out.push_back({"ReserveFundTx", TxReserveFund, t});
  }
  {
    auto t = std::make_shared<ReleaseFundTx>();
    t->Fee = NewCoins(3, 4);
    t->Source = Input(10, withSignatures);
    t->ReserveSequence = 5;
    out.push_back({"ReleaseFundTx", TxReleaseFund, t});
  }
  {
    auto t = std::make_shared<ServicePaymentTx>();
    t->Fee = NewCoins(5, 6);
    t->Source = Input(11, withSignatures);
    t->Target = Input(12, withSignatures);
    t->PaymentSequence = 8;
    t->ReserveSequence = 9;
    t->ResourceID = "rid-c";
    out.push_back({"ServicePaymentTx", TxServicePayment, t});
  }
  {
    auto t = std::make_shared<SplitRuleTx>();
    t->Fee = NewCoins(7, 8);
    t->ResourceID = "rid-d";
    t->Initiator = Input(13, withSignatures);
    // Two splits with unequal shares, 30 and 70, so that swapping them changes the record.
    t->Splits = {Split{Addr(14), 30}, Split{Addr(15), 70}};
    t->Duration = 400;
    out.push_back({"SplitRuleTx", TxSplitRule, t});
  }
  {
    auto t = std::make_shared<SmartContractTx>();
    t->From = Input(16, withSignatures);
    t->To = Output(17);
    t->GasLimit = 21000;
    // Given as a decimal string, so the value does not depend on the width of a built-in integer
    // type.
    t->GasPrice = mpz_class("4000000000000");
    t->Data = common::Bytes{0x60, 0x80, 0x60, 0x40};
    out.push_back({"SmartContractTx", TxSmartContract, t});
  }
  {
    auto t = std::make_shared<DepositStakeTx>();
    t->Fee = NewCoins(9, 10);
    t->Source = Input(18, withSignatures);
    t->Holder = Output(19);
    t->Purpose = core::StakeForSentrix;
    out.push_back({"DepositStakeTx", TxDepositStake, t});
  }
  {
    auto t = std::make_shared<WithdrawStakeTx>();
    t->Fee = NewCoins(11, 12);
    t->Source = Input(20, withSignatures);
    t->Holder = Output(21);
    t->Purpose = core::StakeForOstrel;
    out.push_back({"WithdrawStakeTx", TxWithdrawStake, t});
  }
  {
    auto t = std::make_shared<DepositStakeTxV2>();
    t->Fee = NewCoins(13, 14);
    t->Source = Input(22, withSignatures);
    t->Holder = Output(23);
    t->Purpose = core::StakeForOstrel;
    // The lambda gives 1, 8, 15 and so on by index, with no randomness, so the input to the key is
    // the same in each run. The public key and the proof below are taken from this one key and
    // belong together.
    auto key = core::testkeys::BlsKey([](size_t i) { return 7 * i + 1; });
    t->BlsPubkey = key.PublicKey();
    t->BlsPop = key.PopProve();
    // Set whatever withSignatures says: the flag governs only the signatures inside TxInput, so
    // the unsigned sample still carries a holder signature.
    t->HolderSig = Sig(24);
    out.push_back({"DepositStakeTxV2", TxDepositStakeV2, t});
  }
  {
    auto t = std::make_shared<StakeRewardDistributionTx>();
    t->Fee = NewCoins(15, 16);
    t->Holder = Input(25, withSignatures);
    t->Beneficiary = Output(26);
    // 2500 basis points are a quarter of the whole, 10000.
    t->SplitBasisPoint = 2500;
    out.push_back({"StakeRewardDistributionTx", TxStakeRewardDistribution, t});
  }
  return out;
}

// The TxInput that signs tx (the source, for a ServicePaymentTx; the first input of a
// SendTx), or null for a Tx that is none of the twelve.
inline TxInput* SignerOf(Tx& tx) {
  // The result points into tx, so it lets the caller change the signer in place and is valid only
  // while tx lives.
  if (auto* t = dynamic_cast<CoinbaseTx*>(&tx)) return &t->Proposer;
  if (auto* t = dynamic_cast<SlashTx*>(&tx)) return &t->Proposer;
  // A SendTx without inputs also gives null, so null alone does not prove an unknown type. The
  // pointer is into the vector and dangles once Inputs reallocates.
  if (auto* t = dynamic_cast<SendTx*>(&tx)) return t->Inputs.empty() ? nullptr : &t->Inputs[0];
  if (auto* t = dynamic_cast<ReserveFundTx*>(&tx)) return &t->Source;
  if (auto* t = dynamic_cast<ReleaseFundTx*>(&tx)) return &t->Source;
  if (auto* t = dynamic_cast<ServicePaymentTx*>(&tx)) return &t->Source;
  if (auto* t = dynamic_cast<SplitRuleTx*>(&tx)) return &t->Initiator;
  if (auto* t = dynamic_cast<SmartContractTx*>(&tx)) return &t->From;
  if (auto* t = dynamic_cast<DepositStakeTx*>(&tx)) return &t->Source;
  if (auto* t = dynamic_cast<WithdrawStakeTx*>(&tx)) return &t->Source;
  if (auto* t = dynamic_cast<DepositStakeTxV2*>(&tx)) return &t->Source;
  if (auto* t = dynamic_cast<StakeRewardDistributionTx*>(&tx)) return &t->Holder;
  return nullptr;
}

// SetSignature of whichever record tx is; false for a ServicePaymentTx, which has none.
inline bool SetSignatureOf(Tx& tx, const common::Address& a, const crypto::Signature& sig) {
  // Generic because each cast below yields a different pointer type. A failed cast is null and
  // counts as false, which moves the || chain on to the next type; the first true ends it. False
  // can therefore also mean that the matching record's own SetSignature refused the address.
  auto set = [&](auto* rec) { return rec != nullptr && rec->SetSignature(a, sig); };
  return set(dynamic_cast<CoinbaseTx*>(&tx)) || set(dynamic_cast<SlashTx*>(&tx)) ||
         set(dynamic_cast<SendTx*>(&tx)) || set(dynamic_cast<ReserveFundTx*>(&tx)) ||
         set(dynamic_cast<ReleaseFundTx*>(&tx)) || set(dynamic_cast<SplitRuleTx*>(&tx)) ||
         set(dynamic_cast<SmartContractTx*>(&tx)) || set(dynamic_cast<DepositStakeTx*>(&tx)) ||
         set(dynamic_cast<WithdrawStakeTx*>(&tx)) || set(dynamic_cast<DepositStakeTxV2*>(&tx)) ||
         set(dynamic_cast<StakeRewardDistributionTx*>(&tx));
}

}  // namespace corvex::ledger::types::testutil
