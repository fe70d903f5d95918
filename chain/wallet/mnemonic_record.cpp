/*
 * Encrypts a mnemonic under a password into a JSON record and opens such a record again.
 * SealMnemonic draws salt and IV, derives 32 bytes with scrypt, encrypts with the first half and
 * keys the MAC with the second. Reading takes two steps: ParseSealed checks the form without a
 * password, then OpenSealed repeats the derivation from the stored cost and salt and compares the
 * MAC before it decrypts. Both directions share Derive and Mac, so a change to either makes
 * existing records unreadable.
 */
#include "chain/wallet/mnemonic_record.h"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "chain/common/hex.h"
#include "chain/crypto/cipher/aes_ctr.h"
#include "chain/crypto/keys/keccak.h"
#include "platform/kdf/kdf.h"

namespace corvex::wallet {

const Error ErrSealedPassword("wallet: the mnemonic record does not open with this password");

namespace {

constexpr int kVersion = 1;
constexpr size_t kSaltSize = 32;
constexpr size_t kIvSize = 16;

const Error ErrBadRecord("wallet: the mnemonic record is damaged");

Expected<std::vector<uint8_t>> Derive(std::string_view password, const SealedMnemonic& s) {
  return kdf::Scrypt(kdf::Bytes(password), s.salt, s.cost.N, s.cost.r, s.cost.p, 32);
}

common::Hash Mac(std::span<const uint8_t> dk, std::span<const uint8_t> ciphertext) {
  return crypto::Keccak256(dk.subspan(16, 16), ciphertext);
}

// A size of 0 takes any even number of digits, the empty string included. Upper-case digits are
// refused, and out is left alone on failure.
bool HexMember(const nlohmann::json& j, const char* key, size_t size, std::vector<uint8_t>* out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return false;
  const auto& s = it->get_ref<const std::string&>();
  if (s.size() % 2 || (size && s.size() != 2 * size)) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  *out = common::Hex2Bytes(s);
  return true;
}

bool NumberMember(const nlohmann::json& j, const char* key, uint64_t* out) {
  auto it = j.find(key);
  // Negative numbers and fractions fail here, since the cost members are unsigned.
  if (it == j.end() || !it->is_number_unsigned()) return false;
  *out = it->get<uint64_t>();
  return true;
}

}  // namespace

// Looks at the first byte only, so a true result does not promise that ParseSealed succeeds.
bool IsSealedRecord(std::string_view record) { return !record.empty() && record[0] == '{'; }

Expected<std::string> SealMnemonic(std::string_view mnemonic, const common::Address& address,
                                   std::string_view password, const ScryptCost& cost,
                                   RandomSource& random) {
  SealedMnemonic s;
  s.address = address;
  s.cost = cost;
  s.salt.resize(kSaltSize);
  s.iv.resize(kIvSize);
  if (auto st = random.Read(s.salt); !st) return Fail(st.error());
  if (auto st = random.Read(s.iv); !st) return Fail(st.error());
  auto dk = Derive(password, s);
  if (!dk) return Fail(dk.error());
  auto ct = crypto::AesCtrXor(std::span<const uint8_t>(*dk).first(16), s.iv, kdf::Bytes(mnemonic));
  if (!ct) {
    OPENSSL_cleanse(dk->data(), dk->size());
    return Fail(ct.error());
  }
  common::Hash mac = Mac(*dk, *ct);
  OPENSSL_cleanse(dk->data(), dk->size());
  // ordered_json keeps the order of insertion, where plain json would sort the members by name.
  nlohmann::ordered_json j;
  j["version"] = kVersion;
  j["address"] = address.MarshalText();
  j["kdf"] = "scrypt";
  j["n"] = cost.N;
  j["r"] = cost.r;
  j["p"] = cost.p;
  j["salt"] = common::Bytes2Hex(s.salt);
  j["iv"] = common::Bytes2Hex(s.iv);
  j["ciphertext"] = common::Bytes2Hex(*ct);
  j["mac"] = common::Bytes2Hex(mac);
  return j.dump();
}

Expected<SealedMnemonic> ParseSealed(std::string_view record) {
  // With exceptions off, bad JSON comes back as a discarded value.
  auto j = nlohmann::json::parse(record, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(ErrBadRecord);
  SealedMnemonic s;
  auto version = j.find("version");
  auto kdfName = j.find("kdf");
  auto address = j.find("address");
  // A version or kdf of another JSON type, such as a string version, compares unequal instead of
  // throwing.
  if (version == j.end() || *version != kVersion || kdfName == j.end() || *kdfName != "scrypt" ||
      address == j.end() || !address->is_string()) {
    return Fail(ErrBadRecord);
  }
  if (!s.address.UnmarshalText(address->get<std::string>())) return Fail(ErrBadRecord);
  if (!NumberMember(j, "n", &s.cost.N) || !NumberMember(j, "r", &s.cost.r) ||
      !NumberMember(j, "p", &s.cost.p) || !HexMember(j, "salt", kSaltSize, &s.salt) ||
      !HexMember(j, "iv", kIvSize, &s.iv) || !HexMember(j, "ciphertext", 0, &s.ciphertext) ||
      !HexMember(j, "mac", 32, &s.mac)) {
    return Fail(ErrBadRecord);
  }
  return s;
}

Expected<std::string> OpenSealed(const SealedMnemonic& s, std::string_view password) {
  auto dk = Derive(password, s);
  if (!dk) return Fail(dk.error());
  common::Hash mac = Mac(*dk, s.ciphertext);
  // CTR decryption gives some bytes for any key, so the MAC is what tells a wrong password. The
  // size test comes first because the comparison reads mac.size() bytes from both sides.
  if (s.mac.size() != mac.size() || CRYPTO_memcmp(mac.data(), s.mac.data(), mac.size()) != 0) {
    OPENSSL_cleanse(dk->data(), dk->size());
    return Fail(ErrSealedPassword);
  }
  // CTR mode XORs the data with a key stream, so the call that encrypted also decrypts.
  auto pt = crypto::AesCtrXor(std::span<const uint8_t>(*dk).first(16), s.iv, s.ciphertext);
  OPENSSL_cleanse(dk->data(), dk->size());
  if (!pt) return Fail(pt.error());
  std::string out(pt->begin(), pt->end());
  OPENSSL_cleanse(pt->data(), pt->size());
  return out;
}

}  // namespace corvex::wallet
