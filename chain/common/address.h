// Address: 20 bytes (account, wallet, node and contract addresses), copied by value.
//
// An Address is a std::array<uint8_t, 20>, so it compares, orders and serialises as a
// fixed byte array; the zero address is the "empty" address. Hex and String give the
// EIP-55 checksum text (mixed case from the Keccak-256 of the lower-case digits), while
// MarshalText (the JSON form) is all lower case. Decoding goes through hexutil's
// fixed-length forms with the type name "Address" (text) and "common.Address" (JSON).
// Constructors right-align their input as Hash's do. The big-integer forms (Big,
// BigToAddress) are in big_forms.h.
//
// fmt::format("{}") gives the EIP-55 text.
//
// Thread safety: plain value; no shared state.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chain/common/db_value.h"
#include "chain/common/hash.h"
#include "chain/common/string_format.h"
#include "chain/rlp/type_name.h"
#include "platform/error/error.h"

namespace corvex::common {

inline constexpr size_t kAddressLength = 20;
inline constexpr std::string_view kAddressType = "common.Address";

struct Address : std::array<uint8_t, kAddressLength> {
  // Zero, like the zero address it stands for; never indeterminate.
  constexpr Address() : std::array<uint8_t, kAddressLength>{} {}

  std::vector<uint8_t> Bytes() const { return {begin(), end()}; }
  // The address read as an unsigned big-endian integer (an mpz_class); see big_forms.h.
  auto Big() const;
  // 12 zero bytes, then the address.
  common::Hash Hash() const;
  // The EIP-55 checksum text, "0x" in front.
  std::string Hex() const;
  std::string String() const { return Hex(); }
  bool IsEmpty() const;

  // "0x" and 40 lower-case digits, without checksum capitals.
  std::string MarshalText() const;
  Status UnmarshalText(std::string_view text);
  Status UnmarshalJSON(std::string_view json);

  void SetBytes(std::span<const uint8_t> b);

  std::vector<uint8_t> Value() const { return Bytes(); }
  Status Scan(const DBValue& src);
};

Address BytesToAddress(std::span<const uint8_t> b);
Address HexToAddress(std::string_view s);

void to_json(nlohmann::json& j, const Address& a);
void from_json(const nlohmann::json& j, Address& a);

// The name RLP error texts give the type, as the network's other nodes print it.
CORVEX_RLP_NAME(Address, "common.Address");

}  // namespace corvex::common

template <>
struct std::hash<corvex::common::Address> {
  size_t operator()(const corvex::common::Address& a) const noexcept {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(a.data()), a.size()));
  }
};

template <>
struct fmt::formatter<corvex::common::Address>
    : corvex::common::StringFormatter<corvex::common::Address> {};
