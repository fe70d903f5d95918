// The "0x" hex text and JSON forms of byte strings and numbers (namespace hexutil).
//
// Data (Bytes and fixed-length arrays) is two digits per byte; quantities (Big, Uint64,
// Uint) are compact, without leading zeros; both carry the "0x" prefix, as in the hex value
// encoding of the Ethereum JSON-RPC API. Decoding checks run in a fixed order and fail
// with the package's error values, which callers compare by identity (Error::Is):
//
//   data text:   empty ok -> ErrMissingPrefix -> ErrOddLength -> ErrSyntax
//   number text: empty = 0 -> ErrMissingPrefix -> ErrEmptyNumber -> ErrLeadingZero
//                -> range (by digit count, before the digits) -> ErrSyntax
//
// The UnmarshalJSON functions take the raw JSON text of one value. A value that is not a
// JSON string is a type mismatch naming "non-string"; the inside of a string is decoded as
// it stands, without interpreting escape sequences, and a failure with one of the errors
// above becomes a type mismatch naming that error's text. The to_json/from_json overloads
// serve nlohmann::json; from_json throws nlohmann::json::type_error with the same texts.
//
// A value is replaced only when decoding succeeds.
//
// Thread safety: values are plain data; the error values are made once and only read.
#pragma once

#include <fmt/format.h>
#include <gmpxx.h>

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chain/common/string_format.h"
#include "platform/error/error.h"

namespace corvex::common::hexutil {

extern const Error ErrSyntax;         // "invalid hex string"
extern const Error ErrMissingPrefix;  // "hex string without 0x prefix"
extern const Error ErrOddLength;      // "hex string of odd length"
extern const Error ErrEmptyNumber;    // hex string "0x"
extern const Error ErrLeadingZero;    // "hex number with leading zero digits"
extern const Error ErrUint64Range;    // "hex number > 64 bits"
extern const Error ErrUintRange;      // "hex number > 64 bits", a value of its own
extern const Error ErrBig256Range;    // "hex number > 256 bits"

// The kind of every JSON type-mismatch error of this package and of the value types that
// decode through it: err.Is(ErrJSONType) holds for them.
extern const Error ErrJSONType;
// "json: cannot unmarshal <value> into value of type <type_name>"
Error JSONTypeError(std::string_view value, std::string_view type_name);

// Printed names of the JSON target types.
inline constexpr std::string_view kBytesType = "hexutil.Bytes";
inline constexpr std::string_view kBigType = "hexutil.Big";
inline constexpr std::string_view kUintType = "hexutil.Uint";
inline constexpr std::string_view kUint64Type = "hexutil.Uint64";

// A byte string in the "0x" data form.
struct Bytes : std::vector<uint8_t> {
  using std::vector<uint8_t>::vector;
  Bytes() = default;
  explicit Bytes(std::vector<uint8_t> v) : std::vector<uint8_t>(std::move(v)) {}

  // "0x" and two lower-case digits per byte ("0x" when empty).
  std::string MarshalText() const;
  std::string String() const { return MarshalText(); }
  Status UnmarshalText(std::string_view text);
  Status UnmarshalJSON(std::string_view json);
};

// A big integer in the "0x" quantity form; decoding accepts at most 256 bits.
struct Big {
  mpz_class value;

  // The underlying integer itself (not a copy).
  mpz_class& ToInt() { return value; }
  const mpz_class& ToInt() const { return value; }
  std::string MarshalText() const;  // EncodeBig
  std::string String() const { return MarshalText(); }
  Status UnmarshalText(std::string_view text);
  Status UnmarshalJSON(std::string_view json);
};

// An unsigned 64-bit quantity.
struct Uint64 {
  uint64_t value = 0;

  std::string MarshalText() const;
  std::string String() const { return MarshalText(); }
  Status UnmarshalText(std::string_view text);
  Status UnmarshalJSON(std::string_view json);
};

// An unsigned machine-word quantity (64 bits here); its range error is ErrUintRange.
struct Uint {
  uint64_t value = 0;

  std::string MarshalText() const;
  std::string String() const { return MarshalText(); }
  Status UnmarshalText(std::string_view text);
  Status UnmarshalJSON(std::string_view json);
};

// "0x0" for zero, else "0x" and the magnitude's lower-case digits, "-" in front when
// negative.
std::string EncodeBig(const mpz_class& v);
// "0x" and the compact lower-case digits of v.
std::string EncodeUint64(uint64_t v);

// Whether the JSON text is a string: at least 2 bytes, a double quote at both ends.
bool IsString(std::string_view json);

// Decodes "0x" data text of exactly out.size() bytes into out; out is untouched on failure.
// The length error reads "hex string has length %d, want %d for %s" (digit count, twice
// out.size(), type_name).
Status UnmarshalFixedText(std::string_view type_name, std::string_view text,
                          std::span<uint8_t> out);
// UnmarshalFixedText on the inside of a JSON string, with type_name as the target type.
Status UnmarshalFixedJSON(std::string_view type_name, std::string_view json,
                          std::span<uint8_t> out);

// The common form of every UnmarshalJSON here: checks IsString, decodes the inside with
// `text_decoder` and turns its hexutil errors into type mismatches naming type_name.
template <typename TextDecoder>
Status UnmarshalJSONWith(std::string_view json, std::string_view type_name,
                         TextDecoder&& text_decoder);
// Whether err is one of the eight decoding errors above.
bool IsDecError(const Error& err);

void to_json(nlohmann::json& j, const Bytes& v);
void from_json(const nlohmann::json& j, Bytes& v);
void to_json(nlohmann::json& j, const Big& v);
void from_json(const nlohmann::json& j, Big& v);
void to_json(nlohmann::json& j, const Uint64& v);
void from_json(const nlohmann::json& j, Uint64& v);
void to_json(nlohmann::json& j, const Uint& v);
void from_json(const nlohmann::json& j, Uint& v);

template <typename TextDecoder>
Status UnmarshalJSONWith(std::string_view json, std::string_view type_name,
                         TextDecoder&& text_decoder) {
  if (!IsString(json)) return Fail(JSONTypeError("non-string", type_name));
  Status st = text_decoder(json.substr(1, json.size() - 2));
  if (!st && IsDecError(st.error())) return Fail(JSONTypeError(st.error().message(), type_name));
  return st;
}

}  // namespace corvex::common::hexutil

namespace corvex::common::json_internal {
// For the from_json overloads: the JSON text of j (its raw text when the thread's RawStrings
// hold it, see json_raw.h; else its compact dump), and the throw of a failed decoding as
// nlohmann::json::type_error (302) carrying the error's text.
std::string RawText(const nlohmann::json& j);
void ThrowIfFailed(const Status& st, const nlohmann::json& j);
}  // namespace corvex::common::json_internal

template <>
struct fmt::formatter<corvex::common::hexutil::Bytes>
    : corvex::common::StringFormatter<corvex::common::hexutil::Bytes> {};
template <>
struct fmt::formatter<corvex::common::hexutil::Big>
    : corvex::common::StringFormatter<corvex::common::hexutil::Big> {};
template <>
struct fmt::formatter<corvex::common::hexutil::Uint64>
    : corvex::common::StringFormatter<corvex::common::hexutil::Uint64> {};
template <>
struct fmt::formatter<corvex::common::hexutil::Uint>
    : corvex::common::StringFormatter<corvex::common::hexutil::Uint> {};
