/*
 * Turns a chain-ID string and a block height into the integer chain number. A few fixed names have
 * small numbers and other strings are hashed; MapChainID then picks by height between that base,
 * the base plus the offset, and a subchain's own number. ExtractSubchainID supplies the last one
 * through a signed decimal parser, and MapChainID does not pass its failure on but falls back to
 * the offset base. The functions share no changing state, so the result depends on the arguments
 * alone.
 */
#include "chain/ledger/types/chain_id.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <string>

#include "chain/common/big_forms.h"
#include "chain/common/json_number.h"
#include "chain/crypto/keys/keccak.h"

namespace corvex::ledger::types {

namespace {

constexpr std::string_view kSubchainPrefix = "qrsub";
constexpr int64_t kMinSubchainID = 1000;

// A signed 64-bit decimal with an optional leading '+' or '-' and nothing else.
Expected<int64_t> ParseInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  auto syntax = [&] {
    return Error::OfKind(common::ErrNumberSyntax,
                         fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", text));
  };
  if (digits.empty()) return Fail(syntax());
  uint64_t magnitude = 0;
  // The digits are checked before converting, so a bad character is a syntax error even in a
  // number too long to fit, and from_chars cannot stop early at one.
  for (char c : digits) {
    if (c < '0' || c > '9') return Fail(syntax());
  }
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // A negative number may reach a magnitude of 2^63, one more than a positive one.
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  if (ec != std::errc() || end != digits.data() + digits.size() ||
      magnitude > kMaxPositive + (negative ? 1 : 0)) {
    return Fail(
        Error::OfKind(common::ErrNumberRange,
                      fmt::format("strconv.ParseInt: parsing \"{}\": value out of range", text)));
  }
  // Negating in uint64_t avoids signed overflow: for a magnitude of 2^63 it wraps to 2^63 again,
  // which casts to the smallest int64_t.
  if (negative) return static_cast<int64_t>(0 - magnitude);
  return static_cast<int64_t>(magnitude);
}

}  // namespace

mpz_class MapChainIDWithoutOffset(std::string_view chainID) {
  if (chainID == "mainnet") return 1;
  if (chainID == "testnet_halvern") return 3;
  if (chainID == "testnet_trindle") return 4;
  if (chainID == "testnet") return 5;
  if (chainID == "privatenet") return 6;
  common::Hash h = crypto::Keccak256(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(chainID.data()), chainID.size()));
  return h.Big();
}

Expected<mpz_class> ExtractSubchainID(std::string_view chainID) {
  if (!chainID.starts_with(kSubchainPrefix))
    return Fail(fmt::format("invalid subchain ID prefix: {}", chainID));
  std::string_view rest = chainID.substr(kSubchainPrefix.size());
  if (rest.empty()) return Fail(fmt::format("subchain ID too short: {}", chainID));
  if (rest.front() == '0')
    return Fail(
        fmt::format("the leading digit of the subchain ID should not be zero: {}", chainID));
  auto n = ParseInt64(rest);
  if (!n) return Fail(n.error());
  // Negative numbers parse and are refused here, so qrsub-5000 is too small rather than malformed.
  if (*n < kMinSubchainID) return Fail(fmt::format("subchain ID too small: {}", chainID));
  return mpz_class(static_cast<signed long>(*n));
}

mpz_class MapChainID(std::string_view chainID, uint64_t blockHeight) {
  mpz_class base = MapChainIDWithoutOffset(chainID);
  if (blockHeight < HeightRPCCompatibility) return base;
  if (blockHeight >= HeightLargerContracts) {
    // A string that is no subchain ID keeps the offset number; why it is none is of no
    // interest here.
    if (auto sub = ExtractSubchainID(chainID)) return *sub;
  }
  return base + CHAIN_ID_OFFSET;
}

}  // namespace corvex::ledger::types
