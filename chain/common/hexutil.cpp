/*
 * Reads and writes "0x" hex text for byte strings, fixed-length arrays and numbers. A text decoder
 * first runs CheckText or CheckNumberText, which settle the form and strip the prefix, and only
 * then looks at lengths and digits. The JSON decoders hand the inside of the string to the text
 * decoder through UnmarshalJSONWith, which rewraps the errors IsDecError knows. The from_json
 * overloads get their text from RawText, run the same UnmarshalJSON and turn a failure into an
 * exception with ThrowIfFailed. Targets are written only after all checks have passed.
 */
#include "chain/common/hexutil.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "chain/common/hex.h"
#include "chain/common/json_raw.h"
#include "platform/text/hex.h"

namespace corvex::common::hexutil {

using hex_internal::Has0xPrefix;
using text::HexNibble;

const Error ErrSyntax("invalid hex string");
const Error ErrMissingPrefix("hex string without 0x prefix");
const Error ErrOddLength("hex string of odd length");
const Error ErrEmptyNumber("hex string \"0x\"");
const Error ErrLeadingZero("hex number with leading zero digits");
const Error ErrUint64Range("hex number > 64 bits");
// Made from the bit width of Uint, so it reads like ErrUint64Range but is its own value.
const Error ErrUintRange(fmt::format("hex number > {} bits", sizeof(uint64_t) * 8));
const Error ErrBig256Range("hex number > 256 bits");
const Error ErrJSONType("json: cannot unmarshal value into the target type");

// A new decoding error has to be added to this list as well, or UnmarshalJSONWith will pass it on
// without the JSON wording. ErrJSONType is left out because it is the kind of the wrapped result.
bool IsDecError(const Error& err) {
  for (const Error* e : {&ErrSyntax, &ErrMissingPrefix, &ErrOddLength, &ErrEmptyNumber,
                         &ErrLeadingZero, &ErrUint64Range, &ErrUintRange, &ErrBig256Range}) {
    if (err == *e) return true;
  }
  return false;
}

Error JSONTypeError(std::string_view value, std::string_view type_name) {
  return Error::OfKind(ErrJSONType, fmt::format("json: cannot unmarshal {} into value of type {}",
                                                value, type_name));
}

bool IsString(std::string_view json) {
  // The size check comes first because front() needs a non-empty view, and because a lone quote is
  // both front and back and would otherwise count as a string.
  return json.size() >= 2 && json.front() == '"' && json.back() == '"';
}

namespace {

// Data text: empty is accepted as no digits; else the prefix, then an even digit count.
Expected<std::string_view> CheckText(std::string_view text) {
  // An empty text passes as zero digits, so Bytes becomes empty, while a fixed-length target goes
  // on to fail on its length.
  if (text.empty()) return text;
  if (!Has0xPrefix(text)) return Fail(ErrMissingPrefix);
  text.remove_prefix(2);
  if (text.size() % 2 != 0) return Fail(ErrOddLength);
  return text;
}

// Number text: empty gives 0 (an empty digit string); else the prefix, at least one
// digit, and no leading zero unless the number is the single digit 0.
Expected<std::string_view> CheckNumberText(std::string_view text) {
  if (text.empty()) return text;
  if (!Has0xPrefix(text)) return Fail(ErrMissingPrefix);
  text.remove_prefix(2);
  if (text.empty()) return Fail(ErrEmptyNumber);
  // The size test lets "0x0" through. This runs before the digits are read, so "0x0z" reports the
  // leading zero and not the bad digit.
  if (text.size() > 1 && text[0] == '0') return Fail(ErrLeadingZero);
  return text;
}

// Decodes the digits of an even-length string after checking them all.
Status DecodeDigits(std::string_view digits, uint8_t* out) {
  // A full pass over the digits before the first write lets UnmarshalFixedText decode straight
  // into the caller's buffer: a bad last digit is found while the buffer is still untouched.
  for (char c : digits) {
    if (HexNibble(c) < 0) return Fail(ErrSyntax);
  }
  for (size_t i = 0; i < digits.size(); i += 2) {
    out[i / 2] = static_cast<uint8_t>(HexNibble(digits[i]) << 4 | HexNibble(digits[i + 1]));
  }
  return {};
}

// Shared by Uint64 and Uint, which differ only in the range error they pass in.
Expected<uint64_t> DecodeUint64Digits(std::string_view text, const Error& range_error) {
  auto raw = CheckNumberText(text);
  if (!raw) return Fail(raw.error());
  // 16 digits of 4 bits fill 64 bits exactly. Leading zeros are already refused, so a longer text
  // is a larger number, and the shifts below cannot push bits out.
  if (raw->size() > 16) return Fail(range_error);
  uint64_t v = 0;
  for (char c : *raw) {
    int n = HexNibble(c);
    if (n < 0) return Fail(ErrSyntax);
    v = v << 4 | static_cast<uint64_t>(n);
  }
  return v;
}

}  // namespace

std::string EncodeUint64(uint64_t v) { return fmt::format("0x{:x}", v); }

std::string EncodeBig(const mpz_class& v) {
  if (sgn(v) == 0) return "0x0";
  // The sign is taken off first because get_str would put it in front of the digits, behind the
  // "0x". For -255 the magnitude gives "ff" and the result is "-0xff".
  mpz_class mag = abs(v);
  std::string digits = mag.get_str(16);
  return (sgn(v) < 0 ? "-0x" : "0x") + digits;
}

std::string Bytes::MarshalText() const {
  std::string out = "0x";
  text::AppendHex(out, *this);
  return out;
}

Status Bytes::UnmarshalText(std::string_view text) {
  auto raw = CheckText(text);
  if (!raw) return Fail(raw.error());
  std::vector<uint8_t> dec(raw->size() / 2);
  if (auto st = DecodeDigits(*raw, dec.data()); !st) return st;
  // The constructor from a vector is explicit, so the assignment goes through the base class,
  // which can take over the storage of dec.
  static_cast<std::vector<uint8_t>&>(*this) = std::move(dec);
  return {};
}

Status Bytes::UnmarshalJSON(std::string_view json) {
  return UnmarshalJSONWith(json, kBytesType,
                           [this](std::string_view t) { return UnmarshalText(t); });
}

std::string Big::MarshalText() const { return EncodeBig(value); }

Status Big::UnmarshalText(std::string_view text) {
  auto raw = CheckNumberText(text);
  if (!raw) return Fail(raw.error());
  if (raw->size() > 64) return Fail(ErrBig256Range);
  // At most 64 digits: read them as up to four 64-bit words, from the right in groups of
  // 16 digits, each checked as it is accumulated.
  uint64_t words[4] = {0, 0, 0, 0};
  size_t end = raw->size();
  // At most 64 digits mean at most four rounds, so w stays below 4. For "0x10000000000000000" (17
  // digits) the first round reads the 16 zeros into words[0] and the second reads the 1 into
  // words[1], which gives 2^64.
  for (int w = 0; end > 0; ++w) {
    size_t start = end >= 16 ? end - 16 : 0;
    uint64_t word = 0;
    for (size_t i = start; i < end; ++i) {
      int n = HexNibble((*raw)[i]);
      if (n < 0) return Fail(ErrSyntax);
      word = word << 4 | static_cast<uint64_t>(n);
    }
    words[w] = word;
    end = start;
  }
  mpz_class v;
  // The order -1 says that the least significant word comes first, matching how words was filled.
  // All four are passed, and the unused ones are still zero.
  mpz_import(v.get_mpz_t(), 4, -1, sizeof(uint64_t), 0, 0, words);
  value = std::move(v);
  return {};
}

Status Big::UnmarshalJSON(std::string_view json) {
  return UnmarshalJSONWith(json, kBigType, [this](std::string_view t) { return UnmarshalText(t); });
}

std::string Uint64::MarshalText() const { return EncodeUint64(value); }

Status Uint64::UnmarshalText(std::string_view text) {
  auto v = DecodeUint64Digits(text, ErrUint64Range);
  if (!v) return Fail(v.error());
  value = *v;
  return {};
}

Status Uint64::UnmarshalJSON(std::string_view json) {
  return UnmarshalJSONWith(json, kUint64Type,
                           [this](std::string_view t) { return UnmarshalText(t); });
}

std::string Uint::MarshalText() const { return EncodeUint64(value); }

Status Uint::UnmarshalText(std::string_view text) {
  auto v = DecodeUint64Digits(text, ErrUintRange);
  if (!v) return Fail(v.error());
  value = *v;
  return {};
}

Status Uint::UnmarshalJSON(std::string_view json) {
  return UnmarshalJSONWith(json, kUintType,
                           [this](std::string_view t) { return UnmarshalText(t); });
}

Status UnmarshalFixedText(std::string_view type_name, std::string_view text,
                          std::span<uint8_t> out) {
  auto raw = CheckText(text);
  if (!raw) return Fail(raw.error());
  // CheckText has made the digit count even, so the division is exact. The error made here is not
  // one of the IsDecError values, so in JSON it keeps its own wording.
  if (raw->size() / 2 != out.size()) {
    return Fail(fmt::format("hex string has length {}, want {} for {}", raw->size(), out.size() * 2,
                            type_name));
  }
  return DecodeDigits(*raw, out.data());
}

Status UnmarshalFixedJSON(std::string_view type_name, std::string_view json,
                          std::span<uint8_t> out) {
  return UnmarshalJSONWith(
      json, type_name, [&](std::string_view t) { return UnmarshalFixedText(type_name, t, out); });
}

void to_json(nlohmann::json& j, const Bytes& v) { j = v.MarshalText(); }
void from_json(const nlohmann::json& j, Bytes& v) {
  json_internal::ThrowIfFailed(v.UnmarshalJSON(json_internal::RawText(j)), j);
}
void to_json(nlohmann::json& j, const Big& v) { j = v.MarshalText(); }
void from_json(const nlohmann::json& j, Big& v) {
  json_internal::ThrowIfFailed(v.UnmarshalJSON(json_internal::RawText(j)), j);
}
void to_json(nlohmann::json& j, const Uint64& v) { j = v.MarshalText(); }
void from_json(const nlohmann::json& j, Uint64& v) {
  json_internal::ThrowIfFailed(v.UnmarshalJSON(json_internal::RawText(j)), j);
}
void to_json(nlohmann::json& j, const Uint& v) { j = v.MarshalText(); }
void from_json(const nlohmann::json& j, Uint& v) {
  json_internal::ThrowIfFailed(v.UnmarshalJSON(json_internal::RawText(j)), j);
}

}  // namespace corvex::common::hexutil

namespace corvex::common::json_internal {

std::string RawText(const nlohmann::json& j) {
  // A string that held an escape decodes from its bytes as sent, as UnmarshalJSON does.
  if (const RawStrings* raw = CurrentRawStrings()) {
    if (auto text = raw->Find(&j)) return std::string(*text);
  }
  // With the replace handler, invalid UTF-8 in a string becomes a replacement character instead of
  // making dump throw, so the failure comes from the decoder with its usual error.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void ThrowIfFailed(const Status& st, const nlohmann::json& j) {
  if (!st) throw nlohmann::json::type_error::create(302, st.error().message(), &j);
}

}  // namespace corvex::common::json_internal
