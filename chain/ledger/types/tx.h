// The chain's twelve transaction types: the Tx interface and its records.
//
// | code | TxType                    | record                    | signer                |
// |    0 | TxCoinbase                | CoinbaseTx                | Proposer              |
// |    1 | TxSlash                   | SlashTx                   | Proposer              |
// |    2 | TxSend                    | SendTx                    | every entry of Inputs |
// |    3 | TxReserveFund             | ReserveFundTx             | Source                |
// |    4 | TxReleaseFund             | ReleaseFundTx             | Source                |
// |    5 | TxServicePayment          | ServicePaymentTx          | Source and Target     |
// |    6 | TxSplitRule               | SplitRuleTx               | Initiator             |
// |    7 | TxSmartContract           | SmartContractTx           | From                  |
// |    8 | TxDepositStake            | DepositStakeTx            | Source                |
// |    9 | TxWithdrawStake           | WithdrawStakeTx           | Source                |
// |   10 | TxDepositStakeV2          | DepositStakeTxV2          | Source                |
// |   11 | TxStakeRewardDistribution | StakeRewardDistributionTx | Holder                |
//
// The RLP body of a record is the list of its fields in declaration order; the wire form
// (tx_wire.h) puts the type code in front. Sign bytes (sign_bytes.h) wrap the chain ID
// and the wire form with the signer's signature left out. Signing, as a wallet does it:
// build the record without the signature, sign the Keccak-256 of SignBytes(chainID) with
// the key, SetSignature(address, sig), then TxToBytes.
//
// SignBytes works on a copy of the record, so it neither changes the record nor needs it
// to be unshared while it runs.
//
// Thread safety: plain records without locks; a record is changed by one thread at a time.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/common/address.h"
#include "chain/common/bytes.h"
#include "chain/common/hash.h"
#include "chain/common/string_format.h"
#include "chain/core/stake.h"
#include "chain/crypto/bls/bls.h"
#include "chain/crypto/keys/keys.h"
#include "chain/ledger/types/coins.h"
#include "chain/ledger/types/tx_parts.h"
#include "chain/rlp/rlp.h"
#include "platform/error/error.h"

namespace corvex::ledger::types {

using TxType = uint16_t;
inline constexpr TxType TxCoinbase = 0;
inline constexpr TxType TxSlash = 1;
inline constexpr TxType TxSend = 2;
inline constexpr TxType TxReserveFund = 3;
inline constexpr TxType TxReleaseFund = 4;
inline constexpr TxType TxServicePayment = 5;
inline constexpr TxType TxSplitRule = 6;
inline constexpr TxType TxSmartContract = 7;
inline constexpr TxType TxDepositStake = 8;
inline constexpr TxType TxWithdrawStake = 9;
inline constexpr TxType TxDepositStakeV2 = 10;
inline constexpr TxType TxStakeRewardDistribution = 11;

// What every transaction record is.
class Tx {
 public:
  virtual ~Tx() = default;
  // Marks the record as a transaction; does nothing.
  virtual void AssertIsTx() const {}
  // The bytes the signer signs for the chain chainID.
  virtual common::Bytes SignBytes(std::string_view chainID) const = 0;
  virtual std::string String() const = 0;
  virtual nlohmann::ordered_json MarshalJSON() const = 0;
  // *this is unchanged on failure.
  virtual Status UnmarshalJSON(const nlohmann::ordered_json& j) = 0;

 protected:
  // Records copy as their own types only, never through a Tx.
  Tx() = default;
  Tx(const Tx&) = default;
  Tx& operator=(const Tx&) = default;
};

struct CoinbaseTx final : Tx {
  TxInput Proposer;
  std::vector<TxOutput> Outputs;
  uint64_t BlockHeight = 0;

  common::Bytes SignBytes(std::string_view chainID) const override;
  bool SetSignature(const common::Address& addr, const crypto::Signature& sig);
  // "CoinbaseTx{0x0-><outputs>}"
  std::string String() const override;
  nlohmann::ordered_json MarshalJSON() const override;
  Status UnmarshalJSON(const nlohmann::ordered_json& j) override;
};
CORVEX_RLP_RECORD(CoinbaseTx, "types.CoinbaseTx", Proposer, Outputs, BlockHeight);

struct SlashTx final : Tx {
  TxInput Proposer;
  common::Address SlashedAddress;
  uint64_t ReserveSequence = 0;
  common::Bytes SlashProof;

  common::Bytes SignBytes(std::string_view chainID) const override;
  bool SetSignature(const common::Address& addr, const crypto::Signature& sig);
  // "SlashTx{<slashed>-><proposer bytes as [d d ...]>, reserve_sequence: n, slash_proof: hex}"
  std::string String() const override;
  nlohmann::ordered_json MarshalJSON() const override;
  Status UnmarshalJSON(const nlohmann::ordered_json& j) override;
};
CORVEX_RLP_RECORD(SlashTx, "types.SlashTx", Proposer, SlashedAddress, ReserveSequence, SlashProof);

struct SendTx final : Tx {
  Coins Fee;
  std::vector<TxInput> Inputs;
  std::vector<TxOutput> Outputs;

  // Every input's signature is left out.
  common::Bytes SignBytes(std::string_view chainID) const override;
  // The first input whose address is addr receives sig.
  bool SetSignature(const common::Address& addr, const crypto::Signature& sig);
  std::string String() const override;
  nlohmann::ordered_json MarshalJSON() const override;
  Status UnmarshalJSON(const nlohmann::ordered_json& j) override;
};
CORVEX_RLP_RECORD(SendTx, "types.SendTx", Fee, Inputs, Outputs);

struct ReserveFundTx final : Tx {
  Coins Fee;
  TxInput Source;
  Coins Collateral;
  std::vector<std::string> ResourceIDs;
  uint64_t Duration = 0;

  common::Bytes SignBytes(std::string_view chainID) const override;
  bool SetSignature(const common::Address& addr, const crypto::Signature& sig);
  std::string String() const override;
  nlohmann::ordered_json MarshalJSON() const override;
  Status UnmarshalJSON(const nlohmann::ordered_json& j) override;
};
CORVEX_RLP_RECORD(ReserveFundTx, "types.ReserveFundTx", Fee, Source, Collateral, ResourceIDs,
                  Duration);

struct ReleaseFundTx final : Tx {
  Coins Fee;
  TxInput Source;
  uint64_t ReserveSequence = 0;

  common::Bytes SignBytes(std::string_view chainID) const override;
  bool SetSignature(const common::Address& addr, const crypto::Signature& sig);
  std::string String() const override;
  nlohmann::ordered_json MarshalJSON() const override;
  Status UnmarshalJSON(const nlohmann::ordered_json& j) override;
};
CORVEX_RLP_RECORD(ReleaseFundTx, "types.ReleaseFundTx", Fee, Source, ReserveSequence);

// Signed twice: the source signs SourceSignBytes, the target TargetSignBytes.
struct ServicePaymentTx final : Tx {
  Coins Fee;
  TxInput Source;
  TxInput Target;
  uint64_t PaymentSequence = 0;
  uint64_t ReserveSequence = 0;
  std::string ResourceID;

  // A programming error: logged at the panic level (which throws log::PanicError).
  common::Bytes SignBytes(std::string_view chainID) const override;
  // The record with zero fee, the source's sequence 0 and no signature, and of the
  // target its address alone; the rest as it is.
  common::Bytes SourceSignBytes(std::string_view chainID) const;
  // The record with only the target's signature left out.
  common::Bytes TargetSignBytes(std::string_view chainID) const;
  // Store the signature; no address is checked.
  void SetSourceSignature(const crypto::Signature& sig) { Source.Signature = sig; }
  void SetTargetSignature(const crypto::Signature& sig) { Target.Signature = sig; }
  // The wire form (TxToBytes).
  Expected<common::Bytes> TxBytes() const;
  std::string String() const override;
  nlohmann::ordered_json MarshalJSON() const override;
  Status UnmarshalJSON(const nlohmann::ordered_json& j) override;
};
CORVEX_RLP_RECORD(ServicePaymentTx, "types.ServicePaymentTx", Fee, Source, Target, PaymentSequence,
                  ReserveSequence, ResourceID);

struct SplitRuleTx final : Tx {
  Coins Fee;
  std::string ResourceID;
  TxInput Initiator;
  std::vector<Split> Splits;
  uint64_t Duration = 0;

  common::Bytes SignBytes(std::string_view chainID) const override;
  bool SetSignature(const common::Address& addr, const crypto::Signature& sig);
  std::string String() const override;
  nlohmann::ordered_json MarshalJSON() const override;
  Status UnmarshalJSON(const nlohmann::ordered_json& j) override;
};
CORVEX_RLP_RECORD(SplitRuleTx, "types.SplitRuleTx", Fee, ResourceID, Initiator, Splits, Duration);

struct SmartContractTx final : Tx {
  TxInput From;
  TxOutput To;  // the all-zero address makes a contract
  uint64_t GasLimit = 0;
  mpz_class GasPrice;
  common::Bytes Data;

  common::Bytes SignBytes(std::string_view chainID) const override;
  bool SetSignature(const common::Address& addr, const crypto::Signature& sig);
  // The EIP-155 signing hash of the legacy Ethereum transaction this one stands for:
  // nonce From.Sequence - 1 (wrapping), value the Zolt amount of From, chain number
  // MapChainID(chainID, blockHeight).
  common::Hash EthSigningHash(std::string_view chainID, uint64_t blockHeight) const;
  std::string String() const override;
  nlohmann::ordered_json MarshalJSON() const override;
  Status UnmarshalJSON(const nlohmann::ordered_json& j) override;
};
CORVEX_RLP_RECORD(SmartContractTx, "types.SmartContractTx", From, To, GasLimit, GasPrice, Data);

struct DepositStakeTx final : Tx {
  Coins Fee;
  TxInput Source;
  TxOutput Holder;
  core::StakePurpose Purpose = core::StakeForValidator;

  common::Bytes SignBytes(std::string_view chainID) const override;
  bool SetSignature(const common::Address& addr, const crypto::Signature& sig);
  std::string String() const override;
  nlohmann::ordered_json MarshalJSON() const override;
  Status UnmarshalJSON(const nlohmann::ordered_json& j) override;
};
CORVEX_RLP_RECORD(DepositStakeTx, "types.DepositStakeTx", Fee, Source, Holder, Purpose);

struct WithdrawStakeTx final : Tx {
  Coins Fee;
  TxInput Source;
  TxOutput Holder;
  core::StakePurpose Purpose = core::StakeForValidator;

  common::Bytes SignBytes(std::string_view chainID) const override;
  bool SetSignature(const common::Address& addr, const crypto::Signature& sig);
  std::string String() const override;
  nlohmann::ordered_json MarshalJSON() const override;
  Status UnmarshalJSON(const nlohmann::ordered_json& j) override;
};
CORVEX_RLP_RECORD(WithdrawStakeTx, "types.WithdrawStakeTx", Fee, Source, Holder, Purpose);

struct DepositStakeTxV2 final : Tx {
  Coins Fee;
  TxInput Source;
  TxOutput Holder;
  core::StakePurpose Purpose = core::StakeForValidator;
  std::optional<crypto::bls::PublicKey> BlsPubkey;
  std::optional<crypto::bls::Signature> BlsPop;  // proof of possession of BlsPubkey
  std::optional<crypto::Signature> HolderSig;

  // Purpose 0 signs the DepositStakeTx of the same first four fields (code 8, without
  // the BLS and holder fields); 1 and 2 sign this record (code 10); any other purpose
  // signs the chain ID alone.
  common::Bytes SignBytes(std::string_view chainID) const override;
  bool SetSignature(const common::Address& addr, const crypto::Signature& sig);
  std::string String() const override;
  nlohmann::ordered_json MarshalJSON() const override;
  Status UnmarshalJSON(const nlohmann::ordered_json& j) override;
};
CORVEX_RLP_RECORD(DepositStakeTxV2, "types.DepositStakeTxV2", Fee, Source, Holder, Purpose,
                  (BlsPubkey, "nil"), (BlsPop, "nil"), (HolderSig, "nil"));

struct StakeRewardDistributionTx final : Tx {
  Coins Fee;
  TxInput Holder;
  TxOutput Beneficiary;
  uint64_t SplitBasisPoint = 0;

  common::Bytes SignBytes(std::string_view chainID) const override;
  bool SetSignature(const common::Address& addr, const crypto::Signature& sig);
  std::string String() const override;
  nlohmann::ordered_json MarshalJSON() const override;
  Status UnmarshalJSON(const nlohmann::ordered_json& j) override;
};
CORVEX_RLP_RECORD(StakeRewardDistributionTx, "types.StakeRewardDistributionTx", Fee, Holder,
                  Beneficiary, SplitBasisPoint);

}  // namespace corvex::ledger::types
