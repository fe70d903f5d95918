// Sign bytes, signatures and the Ethereum signing hash of the twelve records.
#include <fmt/format.h>

#include "chain/ledger/types/chain_id.h"
#include "chain/ledger/types/eth.h"
#include "chain/ledger/types/logger.h"
#include "chain/ledger/types/sign_bytes.h"
#include "chain/ledger/types/tx.h"
#include "chain/ledger/types/tx_wire.h"

namespace corvex::ledger::types {

namespace {

// The sign bytes of `unsigned_copy`, a copy of the record with the signer's signature
// already left out.
template <typename T>
common::Bytes SignBytesOf(std::string_view chainID, TxType code, const T& unsigned_copy) {
  auto wire = EncodeTxWire(code, unsigned_copy);
  // A record that cannot be encoded, for example one with a negative fee, gives the wrapper around
  // the chain ID alone, as there is no error result to return.
  if (!wire) return EncodeToSignBytes(chainID, {});
  return EncodeToSignBytes(chainID, *wire);
}

// The sign bytes of a record with one signer, `signer` naming its TxInput.
template <typename T>
common::Bytes SingleSignerBytes(std::string_view chainID, TxType code, const T& tx,
                                TxInput T::*signer) {
  // Working on a copy leaves the caller's record and its signature untouched. The member pointer
  // lets one template serve Proposer, Source, From and the other signer fields.
  T copy = tx;
  (copy.*signer).Signature.reset();
  return SignBytesOf(chainID, code, copy);
}

// A match overwrites a signature already there; a mismatch changes nothing, so a caller can try
// one input after another.
bool SetIfSigner(TxInput& in, const common::Address& addr, const crypto::Signature& sig) {
  if (in.Address != addr) return false;
  in.Signature = sig;
  return true;
}

}  // namespace

common::Bytes CoinbaseTx::SignBytes(std::string_view chainID) const {
  return SingleSignerBytes(chainID, TxCoinbase, *this, &CoinbaseTx::Proposer);
}
bool CoinbaseTx::SetSignature(const common::Address& addr, const crypto::Signature& sig) {
  return SetIfSigner(Proposer, addr, sig);
}

common::Bytes SlashTx::SignBytes(std::string_view chainID) const {
  return SingleSignerBytes(chainID, TxSlash, *this, &SlashTx::Proposer);
}
bool SlashTx::SetSignature(const common::Address& addr, const crypto::Signature& sig) {
  return SetIfSigner(Proposer, addr, sig);
}

common::Bytes SendTx::SignBytes(std::string_view chainID) const {
  SendTx copy = *this;
  // Every input is cleared, so the signers all sign the same bytes and can do so in any order.
  for (TxInput& in : copy.Inputs) in.Signature.reset();
  return SignBytesOf(chainID, TxSend, copy);
}
bool SendTx::SetSignature(const common::Address& addr, const crypto::Signature& sig) {
  // Stops at the first input with this address. When two inputs share it, the second stays
  // unsigned and another call fills the first again.
  for (TxInput& in : Inputs) {
    if (SetIfSigner(in, addr, sig)) return true;
  }
  return false;
}

common::Bytes ReserveFundTx::SignBytes(std::string_view chainID) const {
  return SingleSignerBytes(chainID, TxReserveFund, *this, &ReserveFundTx::Source);
}
bool ReserveFundTx::SetSignature(const common::Address& addr, const crypto::Signature& sig) {
  return SetIfSigner(Source, addr, sig);
}

common::Bytes ReleaseFundTx::SignBytes(std::string_view chainID) const {
  return SingleSignerBytes(chainID, TxReleaseFund, *this, &ReleaseFundTx::Source);
}
bool ReleaseFundTx::SetSignature(const common::Address& addr, const crypto::Signature& sig) {
  return SetIfSigner(Source, addr, sig);
}

common::Bytes ServicePaymentTx::SignBytes(std::string_view) const {
  // Two parties sign this record over different bytes, so there is no single answer. Panic does
  // not return, which is why no value follows.
  Logger().Panic(
      "ServicePaymentTx.SignBytes() should not be called. Call SourceSignBytes or "
      "TargetSignBytes instead.");
}

common::Bytes ServicePaymentTx::SourceSignBytes(std::string_view chainID) const {
  // The source signs what it pays and for which reservation, not what the target later
  // adds (fee, the target's coins and sequence) nor its own running sequence.
  ServicePaymentTx copy = *this;
  copy.Fee = NewCoins(0, 0);
  copy.Source.Sequence = 0;
  copy.Source.Signature.reset();
  // Replacing the whole Target drops its coins, sequence and signature at once. The address is
  // then taken from this record, since the copy's is gone, so that the source still signs whom it
  // pays.
  copy.Target = TxInput();
  copy.Target.Address = Target.Address;
  return SignBytesOf(chainID, TxServicePayment, copy);
}

common::Bytes ServicePaymentTx::TargetSignBytes(std::string_view chainID) const {
  // Only the target's own signature is left out. The source's signature is part of these bytes, so
  // the source has to sign first; changing it later makes the target's signature stale.
  return SingleSignerBytes(chainID, TxServicePayment, *this, &ServicePaymentTx::Target);
}

Expected<common::Bytes> ServicePaymentTx::TxBytes() const { return TxToBytes(*this); }

common::Bytes SplitRuleTx::SignBytes(std::string_view chainID) const {
  return SingleSignerBytes(chainID, TxSplitRule, *this, &SplitRuleTx::Initiator);
}
bool SplitRuleTx::SetSignature(const common::Address& addr, const crypto::Signature& sig) {
  return SetIfSigner(Initiator, addr, sig);
}

common::Bytes SmartContractTx::SignBytes(std::string_view chainID) const {
  return SingleSignerBytes(chainID, TxSmartContract, *this, &SmartContractTx::From);
}
bool SmartContractTx::SetSignature(const common::Address& addr, const crypto::Signature& sig) {
  return SetIfSigner(From, addr, sig);
}

common::Hash SmartContractTx::EthSigningHash(std::string_view chainID, uint64_t blockHeight) const {
  // The nine-item EIP-155 list [nonce, gas price, gas, to, value, data, chain, 0, 0] is
  // an unsigned EthTransaction whose V holds the chain number.
  EthTransaction eth;
  // Sequence 10 gives nonce 9.
  eth.Nonce = From.Sequence - 1;  // wraps for sequence 0, as the signer computed it
  eth.GasPrice = GasPrice;
  eth.Gas = GasLimit;
  // An empty recipient leaves To unset, which encodes as the empty string and marks a contract
  // creation.
  if (!To.Address.IsEmpty()) eth.To = To.Address;
  // Just the ZoltWei amount enters the hash; an unset one counts as zero, and CorvexWei plays no
  // part.
  eth.Value = From.Coins.ZoltWei ? *From.Coins.ZoltWei : Zero();
  eth.Data = Data;
  // The chain number depends on the height: for "mainnet" it is 1 at height 11354819 and 361 from
  // 11354820, so the same record hashes differently on either side.
  eth.V = MapChainID(chainID, blockHeight);
  eth.R = 0;
  eth.S = 0;
  return RLPHash(eth);
}

common::Bytes DepositStakeTx::SignBytes(std::string_view chainID) const {
  return SingleSignerBytes(chainID, TxDepositStake, *this, &DepositStakeTx::Source);
}
bool DepositStakeTx::SetSignature(const common::Address& addr, const crypto::Signature& sig) {
  return SetIfSigner(Source, addr, sig);
}

common::Bytes WithdrawStakeTx::SignBytes(std::string_view chainID) const {
  return SingleSignerBytes(chainID, TxWithdrawStake, *this, &WithdrawStakeTx::Source);
}
bool WithdrawStakeTx::SetSignature(const common::Address& addr, const crypto::Signature& sig) {
  return SetIfSigner(Source, addr, sig);
}

common::Bytes DepositStakeTxV2::SignBytes(std::string_view chainID) const {
  switch (Purpose) {
    case core::StakeForValidator: {
      // A validator stake carries no BLS key, so it signs as the first deposit form did.
      DepositStakeTx v1;
      v1.Fee = Fee;
      v1.Source = Source;
      // SignBytesOf does not strip signatures itself, so it is done here.
      v1.Source.Signature.reset();
      v1.Holder = Holder;
      v1.Purpose = Purpose;
      // The type code is the first form's too, which makes the bytes equal to those of a
      // DepositStakeTx with the same four fields.
      return SignBytesOf(chainID, TxDepositStake, v1);
    }
    case core::StakeForSentrix:
    case core::StakeForOstrel:
      // Nothing but the source's signature is left out here. HolderSig is among the signed fields,
      // so it must be set before the source signs.
      return SingleSignerBytes(chainID, TxDepositStakeV2, *this, &DepositStakeTxV2::Source);
    default:
      // Any other purpose has no form to sign and gives the chain ID alone.
      return EncodeToSignBytes(chainID, {});
  }
}
bool DepositStakeTxV2::SetSignature(const common::Address& addr, const crypto::Signature& sig) {
  return SetIfSigner(Source, addr, sig);
}

common::Bytes StakeRewardDistributionTx::SignBytes(std::string_view chainID) const {
  return SingleSignerBytes(chainID, TxStakeRewardDistribution, *this,
                           &StakeRewardDistributionTx::Holder);
}
bool StakeRewardDistributionTx::SetSignature(const common::Address& addr,
                                             const crypto::Signature& sig) {
  return SetIfSigner(Holder, addr, sig);
}

}  // namespace corvex::ledger::types
