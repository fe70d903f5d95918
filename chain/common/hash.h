// Hash: 32 bytes (block, header, transaction, trie-root and state hashes), copied by value.
//
// A Hash is a std::array<uint8_t, 32>, so it compares, orders and serialises as a fixed
// byte array; the zero hash is the "empty" hash. Its text form is "0x" and 64 lower-case
// digits; it decodes through hexutil's fixed-length forms with the type name "Hash" (text)
// and "common.Hash" (JSON). Constructors right-align their input: a short input gets
// leading zeros and an overlong one keeps its last bytes. The big-integer forms (Big,
// BigToHash) are in big_forms.h.
//
// Formatting: fmt::format("{:x}") and "{:X}" give the 64 digits without prefix; "{:s}" the
// 32 raw bytes; "{}", "{:v}" and "{:d}" the bytes as a list of decimals "[1 2 ... 32]".
// FormatHash(h, verb) gives the same texts.
//
// Thread safety: plain value; no shared state.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chain/common/db_value.h"
#include "chain/rlp/type_name.h"
#include "platform/error/error.h"

namespace corvex::common {

inline constexpr size_t kHashLength = 32;
// Printed name of the JSON target type.
inline constexpr std::string_view kHashType = "common.Hash";

struct Hash : std::array<uint8_t, kHashLength> {
  // Zero, like the zero hash it stands for; never indeterminate.
  constexpr Hash() : std::array<uint8_t, kHashLength>{} {}

  // A new 32-byte string holding the hash.
  std::vector<uint8_t> Bytes() const { return {begin(), end()}; }
  // The hash read as an unsigned big-endian integer (an mpz_class). Defined in big_forms.h,
  // which a caller includes, so that holding a hash takes in no GMP.
  auto Big() const;
  // "0x" followed by 64 lower-case hex digits.
  std::string Hex() const;
  std::string String() const { return Hex(); }
  // The first and last 3 bytes in hex around an ellipsis (U+2026): "010203…1e1f20".
  std::string TerminalString() const;
  bool IsEmpty() const;

  std::string MarshalText() const { return Hex(); }
  Status UnmarshalText(std::string_view text);
  Status UnmarshalJSON(std::string_view json);

  // Copies the last min(32, b.size()) bytes of b into the last positions; the bytes in
  // front of them keep their values.
  void SetBytes(std::span<const uint8_t> b);

  // A random hash for property tests: picks m in 0..31 and sets positions 31 down to m + 1
  // to the low 8 bits of 32-bit draws; positions 0..m keep this hash's bytes.
  template <typename Rng>
  Hash Generate(Rng& rng) const;

  // The database form: a new 32-byte string.
  std::vector<uint8_t> Value() const { return Bytes(); }
  // Replaces the hash from a database value: a byte string of exactly 32 bytes.
  Status Scan(const DBValue& src);
};

// Hash of the last 32 bytes of b, right-aligned.
Hash BytesToHash(std::span<const uint8_t> b);
// BytesToHash of FromHex(s).
Hash HexToHash(std::string_view s);

// The text forms of the 32 bytes by format letter: 'x', 'X', 's', 'v', 'd', 'q' (as the
// header comment lists them).
std::string FormatHash(const Hash& h, char verb);

void to_json(nlohmann::json& j, const Hash& h);
void from_json(const nlohmann::json& j, Hash& h);

template <typename Rng>
Hash Hash::Generate(Rng& rng) const {
  Hash h = *this;
  std::uniform_int_distribution<int> pick(0, static_cast<int>(kHashLength) - 1);
  int m = pick(rng);
  std::uniform_int_distribution<uint32_t> draw;
  for (int i = static_cast<int>(kHashLength) - 1; i > m; --i) {
    h[i] = static_cast<uint8_t>(draw(rng));
  }
  return h;
}

// The name RLP error texts give the type, as the network's other nodes print it.
CORVEX_RLP_NAME(Hash, "common.Hash");

}  // namespace corvex::common

template <>
struct std::hash<corvex::common::Hash> {
  size_t operator()(const corvex::common::Hash& h) const noexcept {
    // The bytes of a hash are already uniform; eight of them make a good bucket key.
    size_t v;
    static_assert(sizeof(v) <= corvex::common::kHashLength);
    __builtin_memcpy(&v, h.data(), sizeof(v));
    return v;
  }
};

template <>
struct fmt::formatter<corvex::common::Hash> {
  char verb = 'v';
  // Flags, width and precision are dropped: only the verb (the last letter) counts.
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    for (; it != ctx.end() && *it != '}'; ++it) {
      if ((*it >= 'a' && *it <= 'z') || (*it >= 'A' && *it <= 'Z')) verb = *it;
    }
    return it;
  }
  auto format(const corvex::common::Hash& h, format_context& ctx) const {
    std::string s = corvex::common::FormatHash(h, verb);
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};
