// The common parts of transactions: TxInput (an account that pays and signs), TxOutput
// (an account that receives) and Split (a share of a resource's payments).
//
// RLP: TxInput is [Address, Coins, Sequence, Signature], an absent signature written as
// the empty string and read back as a present, empty one; TxOutput is [Address, Coins];
// Split is [Address, Percentage].
//
// JSON: TxInput {"address": "0x..", "coins": {..}, "sequence": "<decimal>",
// "signature": "0x.." or null}; TxOutput {"address", "coins"}; Split {"Address",
// "Percentage": <number>}. Addresses are written in lower case and read in any case.
//
// Thread safety: plain records without locks.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "chain/common/address.h"
#include "chain/common/result.h"
#include "chain/common/string_format.h"
#include "chain/crypto/keys/keys.h"
#include "chain/ledger/types/coins.h"
#include "chain/rlp/rlp.h"
#include "platform/error/error.h"

namespace corvex::ledger::types {

struct TxInput {
  common::Address Address;
  types::Coins Coins;
  uint64_t Sequence = 0;  // the sender account's sequence number this transaction uses
  std::optional<crypto::Signature> Signature;

  // OK when the coins are non-negative, else code 100000 "Invalid coins: <coins>".
  common::Result ValidateBasic() const;
  // "TxInput{<EIP-55 address>,<coins>,<sequence>,<signature 0x hex or <nil>>}"
  std::string String() const;
  nlohmann::ordered_json MarshalJSON() const;
  // The sequence must be a quoted decimal ("Uint64 must be formatted as string"); a
  // missing member leaves its field zero. *this is unchanged on failure.
  Status UnmarshalJSON(const nlohmann::ordered_json& j);
};
CORVEX_RLP_RECORD(TxInput, "types.TxInput", Address, Coins, Sequence, Signature);

struct TxOutput {
  common::Address Address;
  types::Coins Coins;

  // As TxInput's.
  common::Result ValidateBasic() const;
  // "TxOutput{<EIP-55 address>,<coins>}"
  std::string String() const;
  nlohmann::ordered_json MarshalJSON() const;
  Status UnmarshalJSON(const nlohmann::ordered_json& j);
};
CORVEX_RLP_RECORD(TxOutput, "types.TxOutput", Address, Coins);

struct Split {
  common::Address Address;
  uint64_t Percentage = 0;

  // "{<EIP-55 address> <percentage>}"
  std::string String() const;
  nlohmann::ordered_json MarshalJSON() const;
  // Percentage is a JSON number.
  Status UnmarshalJSON(const nlohmann::ordered_json& j);
};
CORVEX_RLP_RECORD(Split, "types.Split", Address, Percentage);

}  // namespace corvex::ledger::types

template <>
struct fmt::formatter<corvex::ledger::types::TxInput>
    : corvex::common::StringFormatter<corvex::ledger::types::TxInput> {};
template <>
struct fmt::formatter<corvex::ledger::types::TxOutput>
    : corvex::common::StringFormatter<corvex::ledger::types::TxOutput> {};
template <>
struct fmt::formatter<corvex::ledger::types::Split>
    : corvex::common::StringFormatter<corvex::ledger::types::Split> {};
