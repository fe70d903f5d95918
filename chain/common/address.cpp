/*
 * Converts addresses between raw bytes, text, JSON, integers and database values. Byte, hex and
 * integer inputs end up right-aligned in a zeroed address, while text, JSON and database decoding
 * go to helpers shared with Hash. Only Hex computes a checksum; the JSON form comes from
 * MarshalText and has none.
 */
#include "chain/common/address.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "chain/common/big_forms.h"
#include "chain/common/fixed_bytes.h"
#include "chain/common/hex.h"
#include "chain/common/hexutil.h"
#include "chain/crypto/sha3/sha3.h"
#include "platform/text/hex.h"

namespace corvex::common {

common::Hash Address::Hash() const { return BytesToHash(*this); }

std::string Address::Hex() const {
  // EIP-55: a letter digit is upper case when the matching nibble of the Keccak-256 of the
  // 40 lower-case digits is 8 or more.
  std::string digits;
  // The hash covers the 40 ASCII digits, not the 20 address bytes; "0x" is added only at the end
  // because it would change the checksum.
  text::AppendHex(digits, *this);
  uint8_t sum[32];
  crypto::Keccak256Digest(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()),
      sum);
  for (size_t i = 0; i < digits.size(); ++i) {
    // Two digits share each hash byte, the high nibble first: digit 4 is judged by the high half
    // of sum[2], digit 5 by the low half. Digits 0 to 9 sort below 'a' and stay as they are.
    uint8_t nibble = i % 2 == 0 ? sum[i / 2] >> 4 : sum[i / 2] & 15;
    if (digits[i] >= 'a' && nibble >= 8) digits[i] = static_cast<char>(digits[i] - 'a' + 'A');
  }
  return "0x" + digits;
}

bool Address::IsEmpty() const {
  return std::all_of(begin(), end(), [](uint8_t b) { return b == 0; });
}

std::string Address::MarshalText() const {
  std::string out = "0x";
  text::AppendHex(out, *this);
  return out;
}

Status Address::UnmarshalText(std::string_view text) {
  return hexutil::UnmarshalFixedText("Address", text, *this);
}

Status Address::UnmarshalJSON(std::string_view json) {
  return hexutil::UnmarshalFixedJSON(kAddressType, json, *this);
}

// A short input replaces only the tail; the bytes in front keep their old values.
void Address::SetBytes(std::span<const uint8_t> b) { fixed_internal::SetBytesRight(*this, b); }

Status Address::Scan(const DBValue& src) { return fixed_internal::Scan(src, "Address", *this); }

Address BytesToAddress(std::span<const uint8_t> b) {
  // The zeroed start supplies the padding: input 01 02 gives 18 zero bytes, then 01 02.
  Address a{};
  a.SetBytes(b);
  return a;
}

Address BigToAddress(const mpz_class& v) {
  Address a{};
  fixed_internal::BigToBytesRight(v, a);
  return a;
}

Address HexToAddress(std::string_view s) { return BytesToAddress(FromHex(s)); }

void to_json(nlohmann::json& j, const Address& a) { j = a.MarshalText(); }
void from_json(const nlohmann::json& j, Address& a) {
  json_internal::ThrowIfFailed(a.UnmarshalJSON(json_internal::RawText(j)), j);
}

}  // namespace corvex::common
