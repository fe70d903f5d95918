// Account: a ledger account with its balance and its reserved funds, the off-chain
// payment reserves that pay for named resources through service payments, each backed
// by a collateral that must exceed it. A payment beyond a fund gives a SlashIntent whose
// proof (an OverspendingProof) a SlashTx carries.
//
// The reserve rules come in pairs: Check* says whether an operation may run, and the
// operation itself checks nothing. Failures are errors with fixed texts.
//
// JSON: {"sequence": "<dec>", "coins": {..}, "reserved_funds": [..],
// "last_updated_block_height": "<dec>", "root": "0x..", "code": "0x.." (the code hash)};
// the address is not part of it and decoding leaves it zero. RLP: the fields in order.
//
// Thread safety: plain records without locks; an account is changed by one thread at a
// time. Copies are deep: a copy shares nothing with its original.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "chain/common/address.h"
#include "chain/common/bytes.h"
#include "chain/common/hash.h"
#include "chain/common/string_format.h"
#include "chain/ledger/types/coins.h"
#include "chain/ledger/types/tx.h"
#include "chain/rlp/rlp.h"
#include "platform/error/error.h"

namespace corvex::ledger::types {

// Fewest and most blocks a fund may run, and the blocks after its end height before it
// can be released.
inline constexpr uint64_t MinimumFundReserveDuration = 300;
inline constexpr uint64_t MaximumFundReserveDuration = 43200;
inline constexpr uint64_t ReservedFundFreezePeriodDuration = 5;

struct TransferRecord {
  ServicePaymentTx ServicePayment;

  nlohmann::ordered_json MarshalJSON() const;
  Status UnmarshalJSON(const nlohmann::ordered_json& j);
};
CORVEX_RLP_RECORD(TransferRecord, "types.TransferRecord", ServicePayment);

struct ReservedFund {
  Coins Collateral;
  Coins InitialFund;
  Coins UsedFund;
  std::vector<std::string> ResourceIDs;  // what this fund may pay for
  uint64_t EndBlockHeight = 0;           // the last height at which it can pay
  uint64_t ReserveSequence = 0;          // unique and increasing within the account
  std::vector<TransferRecord> TransferRecords;

  // InitialFund - UsedFund, or zero coins when that is negative in either token.
  Coins RemainingFund() const;
  // Refuses a payment sequence not above the highest one recorded for that target:
  // "Invalid payment sequence for address %X: %d, expected at least %d".
  Status VerifyPaymentSequence(const common::Address& target, uint64_t paymentSequence) const;
  // Appends a record holding a copy of the payment.
  void RecordTransfer(const ServicePaymentTx& payment);
  bool HasResourceID(std::string_view resourceID) const;

  // "{Collateral: .., InitialFund: .., UsedFund: .., ResourceIDs: [..], EndBlockHeight: ..,
  // ReserveSequence: .., TransferRecords: n}"
  std::string String() const;
  nlohmann::ordered_json MarshalJSON() const;
  Status UnmarshalJSON(const nlohmann::ordered_json& j);
};
CORVEX_RLP_RECORD(ReservedFund, "types.ReservedFund", Collateral, InitialFund, UsedFund,
                  ResourceIDs, EndBlockHeight, ReserveSequence, TransferRecords);

// The payments made from one fund, the last of them beyond it.
struct OverspendingProof {
  uint64_t ReserveSequence = 0;
  std::vector<ServicePaymentTx> ServicePayments;

  nlohmann::ordered_json MarshalJSON() const;
  Status UnmarshalJSON(const nlohmann::ordered_json& j);
};
CORVEX_RLP_RECORD(OverspendingProof, "types.OverspendingProof", ReserveSequence, ServicePayments);

struct SlashIntent {
  common::Address Address;  // the overspending account
  uint64_t ReserveSequence = 0;
  common::Bytes Proof;  // RLP of an OverspendingProof

  // "SlashIntent{<EIP-55 address> <reserve sequence> <proof lower-case hex>}"
  std::string String() const;
  // {"Address": "0x..", "ReserveSequence": "<dec>", "Proof": "<base64>"}
  nlohmann::ordered_json MarshalJSON() const;
  Status UnmarshalJSON(const nlohmann::ordered_json& j);
};
CORVEX_RLP_RECORD(SlashIntent, "types.SlashIntent", Address, ReserveSequence, Proof);

struct Account {
  common::Address Address;
  uint64_t Sequence = 0;  // the number of the account's last transaction
  Coins Balance;
  std::vector<ReservedFund> ReservedFunds;  // in the order they were reserved
  uint64_t LastUpdatedBlockHeight = 0;
  common::Hash Root;
  common::Hash CodeHash;  // EmptyCodeHash: no code

  // The first failure of: "Duration is out of permitted range" (outside [300, 43200]),
  // "Invalid collateral", "Invalid fund" (negative), "Not enough balance",
  // "Collateral should be strictly greater than the fund", "ReserveSequence should be
  // strictly increasing".
  Status CheckReserveFund(const Coins& collateral, const Coins& fund, uint64_t duration,
                          uint64_t reserveSequence) const;
  // Appends the fund and takes collateral and fund from the balance; checks nothing.
  void ReserveFund(const Coins& collateral, const Coins& fund, std::vector<std::string> resourceIDs,
                   uint64_t endBlockHeight, uint64_t reserveSequence);
  // "No matching ReserveSequence", or "Fund cannot be released until blockheight %d"
  // before EndBlockHeight + 5.
  Status CheckReleaseFund(uint64_t currentBlockHeight, uint64_t reserveSequence) const;
  // Removes the fund of that sequence, crediting its remaining fund and collateral; the
  // height plays no part and an unknown sequence changes nothing.
  void ReleaseFund(uint64_t currentBlockHeight, uint64_t reserveSequence);
  // Releases every fund whose EndBlockHeight + 5 has been reached.
  void ReleaseExpiredFunds(uint64_t currentBlockHeight);
  void UpdateToHeight(uint64_t height) { ReleaseExpiredFunds(height); }
  // "No matching ReservedFund with reserveSequence %d", "Already expired" (after the end
  // height), or the fund's VerifyPaymentSequence for the target. The amount plays no
  // part.
  Status CheckTransferReservedFund(const Account& target, const Coins& transferAmount,
                                   uint64_t paymentSequence, uint64_t currentBlockHeight,
                                   uint64_t reserveSequence) const;
  // Pays the split (each receiving account and its coins) from the first fund of that
  // sequence that holds the payment's resource ID. A split beyond the remaining fund
  // changes nothing and returns (true, an intent with the proof); otherwise the fund's
  // used amount grows, the receivers are credited, the payment recorded, and the result
  // is (false, an empty intent), as it is when no fund qualifies.
  std::pair<bool, SlashIntent> TransferReservedFund(
      const std::vector<std::pair<Account*, Coins>>& split, uint64_t currentBlockHeight,
      uint64_t reserveSequence, const ServicePaymentTx& servicePayment);

  // A new record with the same values.
  std::shared_ptr<Account> Copy() const { return std::make_shared<Account>(*this); }
  bool IsASmartContract() const;
  // "Account{<EIP-55 address> <sequence> <balance> [<funds>]}"
  std::string String() const;

  nlohmann::ordered_json MarshalJSON() const;
  // Every field but Address from j; Address becomes zero. *this is unchanged on failure.
  Status UnmarshalJSON(const nlohmann::ordered_json& j);
};
CORVEX_RLP_RECORD(Account, "types.Account", Address, Sequence, Balance, ReservedFunds,
                  LastUpdatedBlockHeight, Root, CodeHash);

// Copy and String of an account that may be missing: a missing copy and "nil-Account".
std::shared_ptr<Account> CopyAccount(const Account* acc);
std::string AccountString(const Account* acc);
// "nil-SlashIntent" for a missing intent.
std::string SlashIntentString(const SlashIntent* si);

}  // namespace corvex::ledger::types

template <>
struct fmt::formatter<corvex::ledger::types::Account>
    : corvex::common::StringFormatter<corvex::ledger::types::Account> {};
template <>
struct fmt::formatter<corvex::ledger::types::SlashIntent>
    : corvex::common::StringFormatter<corvex::ledger::types::SlashIntent> {};
