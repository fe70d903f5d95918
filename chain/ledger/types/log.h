// Log and BalanceChange: what a transaction did, as its receipt keeps it. A Log is an
// event a contract emitted; a BalanceChange one account's gain or loss in one token.
//
// RLP: Log [Address, Topics, Data]; BalanceChange [Address, TokenType, IsNegative, Delta].
// JSON: Log {"address", "topics" (hex hashes), "data" (base64)}; BalanceChange
// {"address", "token_type", "is_negative", "delta"} with plain JSON numbers.
//
// Thread safety: plain records.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "chain/common/address.h"
#include "chain/common/bytes.h"
#include "chain/common/hash.h"
#include "chain/rlp/rlp.h"
#include "platform/error/error.h"

namespace corvex::ledger::types {

struct Log {
  common::Address Address;  // the contract that emitted the event
  std::vector<common::Hash> Topics;
  common::Bytes Data;

  nlohmann::ordered_json MarshalJSON() const;
  Status UnmarshalJSON(const nlohmann::ordered_json& j);
};
CORVEX_RLP_RECORD(Log, "types.Log", Address, Topics, Data);

struct BalanceChange {
  common::Address Address;
  uint64_t TokenType = 0;
  bool IsNegative = false;
  mpz_class Delta;  // never negative

  // The JSON values here hold numbers of 64 bits at most, so a delta beyond that is
  // written as a decimal string rather than rounded.
  nlohmann::ordered_json MarshalJSON() const;
  // The delta as a whole JSON number, or as a decimal string of any size.
  Status UnmarshalJSON(const nlohmann::ordered_json& j);
};
CORVEX_RLP_RECORD(BalanceChange, "types.BalanceChange", Address, TokenType, IsNegative, Delta);

}  // namespace corvex::ledger::types
