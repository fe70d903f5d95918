/*
 * Makes a one-line scrypt verifier for a password and checks passwords against it. MakeVerifier
 * writes cost, salt and hash into the text and Parse takes them out again, so a check uses the
 * cost stored in the record, not the current defaults. Parse also decides which form a record has:
 * what it refuses, MatchesRecord compares as a plain password. The writer and the parser must
 * therefore change together.
 */
#include "chain/wallet/password_verifier.h"

#include <openssl/crypto.h>

#include <array>
#include <charconv>
#include <optional>
#include <vector>

#include "chain/common/hex.h"
#include "platform/kdf/kdf.h"

namespace corvex::wallet {
namespace {

constexpr std::string_view kPrefix = "$scrypt$";
constexpr size_t kVerifierSaltSize = 32;
constexpr size_t kHashSize = 32;

struct Parsed {
  ScryptCost cost;
  std::vector<uint8_t> salt;
  std::vector<uint8_t> hash;
};

bool IsLowerHex(std::string_view s, size_t bytes) {
  if (s.size() != 2 * bytes) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Reads a name, '=' and a number, such as n=32768. At least one character must follow the '='.
// from_chars takes no sign or leading space here and reports overflow, and a number that stops
// before the end of s is refused.
bool ParseNumber(std::string_view s, std::string_view name, uint64_t* out) {
  if (s.substr(0, name.size()) != name || s.size() <= name.size() + 1 || s[name.size()] != '=') {
    return false;
  }
  s.remove_prefix(name.size() + 1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

std::optional<Parsed> Parse(std::string_view rec) {
  if (rec.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  rec.remove_prefix(kPrefix.size());
  std::array<std::string_view, 3> parts;
  for (size_t i = 0; i < 3; ++i) {
    size_t d = rec.find('$');
    // The first two parts must end at a '$' and the third must not hold one.
    if ((d == std::string_view::npos) != (i == 2)) return std::nullopt;
    parts[i] = rec.substr(0, d);
    if (d != std::string_view::npos) rec.remove_prefix(d + 1);
  }
  Parsed p;
  std::string_view params = parts[0];
  size_t c1 = params.find(','), c2 = params.rfind(',');
  // Two separate commas are needed. A third one would fall into the middle piece, where
  // ParseNumber refuses it.
  if (c1 == std::string_view::npos || c1 == c2) return std::nullopt;
  if (!ParseNumber(params.substr(0, c1), "n", &p.cost.N) ||
      !ParseNumber(params.substr(c1 + 1, c2 - c1 - 1), "r", &p.cost.r) ||
      !ParseNumber(params.substr(c2 + 1), "p", &p.cost.p)) {
    return std::nullopt;
  }
  if (!IsLowerHex(parts[1], kVerifierSaltSize) || !IsLowerHex(parts[2], kHashSize)) return std::nullopt;
  p.salt = common::Hex2Bytes(parts[1]);
  p.hash = common::Hex2Bytes(parts[2]);
  return p;
}

}  // namespace

Expected<std::string> MakeVerifier(std::string_view password, const ScryptCost& cost,
                                   RandomSource& random) {
  std::vector<uint8_t> salt(kVerifierSaltSize);
  if (auto st = random.Read(salt); !st) return Fail(st.error());
  auto hash = kdf::Scrypt(kdf::Bytes(password), salt, cost.N, cost.r, cost.p, kHashSize);
  if (!hash) return Fail(hash.error());
  std::string out = std::string(kPrefix) + "n=" + std::to_string(cost.N) +
                    ",r=" + std::to_string(cost.r) + ",p=" + std::to_string(cost.p) + "$" +
                    common::Bytes2Hex(salt) + "$" + common::Bytes2Hex(*hash);
  OPENSSL_cleanse(hash->data(), hash->size());
  return out;
}

bool IsVerifier(std::string_view record) { return Parse(record).has_value(); }

bool MatchesRecord(std::string_view password, std::string_view record) {
  auto parsed = Parse(record);
  if (!parsed) {
    // The length test keeps the comparison within both buffers.
    return password.size() == record.size() &&
           CRYPTO_memcmp(password.data(), record.data(), record.size()) == 0;
  }
  auto hash = kdf::Scrypt(kdf::Bytes(password), parsed->salt, parsed->cost.N, parsed->cost.r,
                          parsed->cost.p, kHashSize);
  // A cost that scrypt refuses ends as no match, not as a fall back to the plain comparison.
  if (!hash) return false;
  bool ok = CRYPTO_memcmp(hash->data(), parsed->hash.data(), kHashSize) == 0;
  OPENSSL_cleanse(hash->data(), hash->size());
  return ok;
}

}  // namespace corvex::wallet
