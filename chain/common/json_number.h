// JSONBig and JSONUint64: numbers that travel through JSON as quoted decimal strings
// ("-12", "18446744073709551615"), for amounts, fees, sequences, heights and times of the
// chain records and RPC results.
//
// JSONBig is a signed big integer; its text is the decimal digits with "-" when negative,
// and parsing accepts an optional sign ("+" or "-") and at least one digit, else fails
// with "Failed to parse big.Int". JSONUint64 is an unsigned 64-bit number; parsing takes
// base-10 digits only and fails with ErrNumberSyntax or ErrNumberRange kinds. From JSON,
// both take only a JSON string (the inside, without unescaping), else fail with
// "Big number must be formatted as string" / "Uint64 must be formatted as string".
//
// Thread safety: plain values; the error values are made once and only read.
#pragma once

#include <fmt/format.h>
#include <gmpxx.h>

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "chain/common/string_format.h"
#include "platform/error/error.h"

namespace corvex::common {

extern const Error ErrJSONBigParse;         // "Failed to parse big.Int"
extern const Error ErrJSONBigNotString;     // "Big number must be formatted as string"
extern const Error ErrJSONUint64NotString;  // "Uint64 must be formatted as string"
// Kinds of the decimal parser's errors: parsing "<text>": invalid syntax / value out of
// range.
extern const Error ErrNumberSyntax;
extern const Error ErrNumberRange;

struct JSONBig {
  mpz_class value;

  mpz_class& ToInt() { return value; }
  const mpz_class& ToInt() const { return value; }
  std::string MarshalText() const { return value.get_str(10); }
  std::string String() const { return MarshalText(); }
  Status UnmarshalText(std::string_view text);
  Status UnmarshalJSON(std::string_view json);
};

struct JSONUint64 {
  uint64_t value = 0;

  std::string MarshalText() const { return std::to_string(value); }
  std::string String() const { return MarshalText(); }
  Status UnmarshalText(std::string_view text);
  Status UnmarshalJSON(std::string_view json);
};

void to_json(nlohmann::json& j, const JSONBig& v);
void from_json(const nlohmann::json& j, JSONBig& v);
void to_json(nlohmann::json& j, const JSONUint64& v);
void from_json(const nlohmann::json& j, JSONUint64& v);

}  // namespace corvex::common

template <>
struct fmt::formatter<corvex::common::JSONBig>
    : corvex::common::StringFormatter<corvex::common::JSONBig> {};
template <>
struct fmt::formatter<corvex::common::JSONUint64>
    : corvex::common::StringFormatter<corvex::common::JSONUint64> {};
