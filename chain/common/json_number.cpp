/*
 * Decimal text is parsed in two layers: UnmarshalJSON insists on a JSON string and strips its
 * quotes, then UnmarshalText checks and converts what is inside. The nlohmann hooks go through the
 * same functions and turn a failed Status into an exception. The number is assigned as the last
 * step of a parse, so a failure leaves the old value in place.
 */
#include "chain/common/json_number.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "chain/common/hexutil.h"

namespace corvex::common {

const Error ErrJSONBigParse("Failed to parse big.Int");
const Error ErrJSONBigNotString("Big number must be formatted as string");
const Error ErrJSONUint64NotString("Uint64 must be formatted as string");
const Error ErrNumberSyntax("invalid syntax");
const Error ErrNumberRange("value out of range");

namespace {
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  // Refusing empty text also refuses a lone sign, since "-" has nothing left once UnmarshalText
  // strips it.
  return !s.empty();
}
}  // namespace

Status JSONBig::UnmarshalText(std::string_view text) {
  // GMP's own parser skips white space; the form here is strict: [+-]digits.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!AllDigits(digits)) return Fail(ErrJSONBigParse);
  mpz_class v(std::string(digits), 10);
  if (negative) v = -v;
  value = std::move(v);
  return {};
}

Status JSONBig::UnmarshalJSON(std::string_view json) {
  // Must precede the substr, which drops the first and last byte unseen: a bare 12 would become
  // empty text.
  if (!hexutil::IsString(json)) return Fail(ErrJSONBigNotString);
  return UnmarshalText(json.substr(1, json.size() - 2));
}

Status JSONUint64::UnmarshalText(std::string_view text) {
  if (!AllDigits(text)) {
    return Fail(
        Error::OfKind(ErrNumberSyntax, fmt::format("parsing \"{}\": invalid syntax", text)));
  }
  uint64_t v = 0;
  for (char c : text) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v = 1844674407370955161, a next digit of 5
    // gives the limit 1844674407370955161 and passes; 6 lowers it to 1844674407370955160 and
    // fails.
    if (v > (UINT64_MAX - d) / 10) {
      return Fail(
          Error::OfKind(ErrNumberRange, fmt::format("parsing \"{}\": value out of range", text)));
    }
    v = v * 10 + d;
  }
  value = v;
  return {};
}

Status JSONUint64::UnmarshalJSON(std::string_view json) {
  if (!hexutil::IsString(json)) return Fail(ErrJSONUint64NotString);
  return UnmarshalText(json.substr(1, json.size() - 2));
}

void to_json(nlohmann::json& j, const JSONBig& v) { j = v.MarshalText(); }
void from_json(const nlohmann::json& j, JSONBig& v) {
  json_internal::ThrowIfFailed(v.UnmarshalJSON(json_internal::RawText(j)), j);
}
void to_json(nlohmann::json& j, const JSONUint64& v) { j = v.MarshalText(); }
void from_json(const nlohmann::json& j, JSONUint64& v) {
  json_internal::ThrowIfFailed(v.UnmarshalJSON(json_internal::RawText(j)), j);
}

}  // namespace corvex::common
