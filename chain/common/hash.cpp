/*
 * Converts hashes between raw bytes, text, JSON, integers and database values, and prints them by
 * format letter. Construction from bytes, hex or an integer fills a zeroed hash from the right,
 * whereas a database scan takes only the exact length. JSON is written through Hex and read back
 * through UnmarshalJSON.
 */
#include "chain/common/hash.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "chain/common/big_forms.h"
#include "chain/common/fixed_bytes.h"
#include "chain/common/hex.h"
#include "chain/common/hexutil.h"
#include "platform/text/hex.h"

namespace corvex::common {

std::string Hash::Hex() const {
  std::string out = "0x";
  text::AppendHex(out, *this);
  return out;
}

std::string Hash::TerminalString() const {
  std::string out;
  // Three bytes from each end make six digits a side, a short form for display that cannot be
  // decoded back into the hash.
  text::AppendHex(out, std::span<const uint8_t>(data(), 3));
  out += "\u2026";
  text::AppendHex(out, std::span<const uint8_t>(data() + size() - 3, 3));
  return out;
}

bool Hash::IsEmpty() const {
  return std::all_of(begin(), end(), [](uint8_t b) { return b == 0; });
}

Status Hash::UnmarshalText(std::string_view text) {
  return hexutil::UnmarshalFixedText("Hash", text, *this);
}

Status Hash::UnmarshalJSON(std::string_view json) {
  return hexutil::UnmarshalFixedJSON(kHashType, json, *this);
}

void Hash::SetBytes(std::span<const uint8_t> b) { fixed_internal::SetBytesRight(*this, b); }

Status Hash::Scan(const DBValue& src) { return fixed_internal::Scan(src, "Hash", *this); }

Hash BytesToHash(std::span<const uint8_t> b) {
  // Must start at zero, because SetBytes leaves the leading bytes alone when the input is short: a
  // single byte 05 gives 31 zero bytes, then 05.
  Hash h{};
  h.SetBytes(b);
  return h;
}

Hash BigToHash(const mpz_class& v) {
  Hash h{};
  fixed_internal::BigToBytesRight(v, h);
  return h;
}

Hash HexToHash(std::string_view s) { return BytesToHash(FromHex(s)); }

std::string FormatHash(const Hash& h, char verb) {
  switch (verb) {
    case 'x':
    case 'X': {
      std::string out;
      text::AppendHex(out, h, verb == 'X');
      return out;
    }
    case 's':
      // Copies the raw bytes unchanged, so the result can contain NULs and need not be valid
      // UTF-8.
      return std::string(h.begin(), h.end());
    case 'q':
      // The {:?} form quotes the bytes and escapes the unprintable ones.
      return fmt::format("{:?}",
                         std::string_view(reinterpret_cast<const char*>(h.data()), h.size()));
    case 'v':
    case 'd':
      // The elements are uint8_t, which fmt prints as numbers, not characters: the bytes 01 0A
      // appear as "1 10".
      return fmt::format("[{}]", fmt::join(h, " "));
    default:
      // An unknown verb, as a byte string prints it.
      return fmt::format("%!{}([]uint8=[{}])", verb, fmt::join(h, " "));
  }
}

void to_json(nlohmann::json& j, const Hash& h) { j = h.Hex(); }
void from_json(const nlohmann::json& j, Hash& h) {
  // Decodes from the value's JSON text so that both ways of reading JSON share UnmarshalJSON's
  // rules.
  json_internal::ThrowIfFailed(h.UnmarshalJSON(json_internal::RawText(j)), j);
}

}  // namespace corvex::common
