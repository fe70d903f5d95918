// Coins: the chain's two-token amount, a Corvex amount and a Zolt amount, each counted in
// wei (10^18 wei to a token) and each possibly absent. Balances, fees, inputs, outputs,
// collateral and stakes of the transaction and account records are Coins.
//
// An absent amount counts as zero in every operation; only String ("<nil>") and the JSON
// form (null) tell it from zero. Operations never change their operands and return new
// values.
//
// RLP: the two-item list [CorvexWei, ZoltWei] of non-negative integers, an absent amount
// written as 80 like zero; a negative amount cannot be encoded
// ("rlp: cannot encode negative *big.Int"). Decoding makes both amounts present.
//
// JSON: {"corvexwei": "<decimal>", "zoltwei": "<decimal>"}, in that order, an absent
// amount written as null.
//
// Thread safety: a plain value; distinct values may be used from any threads.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "chain/common/string_format.h"
#include "chain/rlp/rlp.h"
#include "platform/error/error.h"

namespace corvex::ledger::types {

// The package's constants 0 and 100, made once on first use.
const mpz_class& Zero();
const mpz_class& Hundred();

struct Coins {
  std::optional<mpz_class> CorvexWei;
  std::optional<mpz_class> ZoltWei;

  // A copy with each absent amount replaced by zero.
  Coins NoNil() const;
  // Token by token, absent counting as zero.
  Coins Plus(const Coins& other) const;
  Coins Negative() const;
  Coins Minus(const Coins& other) const;
  // Both amounts >= 0.
  bool IsNonnegative() const;
  bool IsValid() const { return IsNonnegative(); }
  // Both amounts >= 0 and at least one > 0.
  bool IsPositive() const;
  bool IsZero() const;
  bool IsEqual(const Coins& other) const;
  // Each amount at least other's: not a total order ((1,0) and (0,1) are unordered).
  bool IsGTE(const Coins& other) const;
  // Each amount times percentage, divided by 100 rounding toward minus infinity (so the
  // remainder is never negative: -1 x 50% is -1). Percentages above 100 are allowed.
  Coins CalculatePercentage(uint64_t percentage) const;

  // "<corvex> CorvexWei, <zolt> ZoltWei", an absent amount printed as "<nil>".
  std::string String() const;

  nlohmann::ordered_json MarshalJSON() const;
  // A missing key or null leaves that amount absent; an unquoted number fails with
  // "Big number must be formatted as string", a string that is no decimal integer with
  // "Failed to parse big.Int". *this is unchanged on failure.
  Status UnmarshalJSON(const nlohmann::ordered_json& j);
};
CORVEX_RLP_RECORD(Coins, "types.Coins", CorvexWei, ZoltWei);

// From two signed 64-bit amounts, the Corvex amount first; both present.
Coins NewCoins(int64_t corvexWei, int64_t zoltWei);

}  // namespace corvex::ledger::types

template <>
struct fmt::formatter<corvex::ledger::types::Coins>
    : corvex::common::StringFormatter<corvex::ledger::types::Coins> {};
