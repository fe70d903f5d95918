/*
 * Encodes entropy as English words with a checksum, tests whether a text is such a sequence, and
 * stretches a text into a seed. Encoder and test share one bit layout: bytes are read from the top
 * bit down, in groups of 11 bits, with the checksum right behind the entropy. The seed step does
 * not run the test, so a caller that wants valid mnemonics only has to call IsMnemonicValid
 * itself.
 */
#include "chain/wallet/bip39.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <vector>

#include "platform/kdf/kdf.h"

namespace corvex::wallet {
namespace {

// The length in bytes of the white-space character at the start of s, or 0.
size_t SpaceAt(std::string_view s) {
  // s must not be empty, since s[0] is read unchecked; Fields calls this only while bytes remain.
  auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Past the end this gives 0, which matches no byte looked for, so a sequence cut short by the
  // end of the text is not a space.
  auto at = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && at(1) == 0x80) {
    unsigned char d = at(2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means that no word is open, so runs of spaces yield no empty fields.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    size_t n = SpaceAt(s.substr(i));
    if (n) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

int WordIndex(std::string_view word) {
  const auto& list = EnglishWordList();
  auto it = std::lower_bound(list.begin(), list.end(), word);  // the list is sorted
  // lower_bound gives the first entry not less than word, so an unknown word lands on a larger one
  // or on the end.
  if (it == list.end() || *it != word) return -1;
  return static_cast<int>(it - list.begin());
}

bool Bit(std::span<const uint8_t> b, size_t i) { return (b[i / 8] >> (7 - i % 8)) & 1; }

}  // namespace

Expected<std::string> EntropyToMnemonic(std::span<const uint8_t> entropy) {
  if (entropy.size() < 16 || entropy.size() > 32 || entropy.size() % 4 != 0) {
    return Fail("bip39: entropy length must be 16 to 32 bytes in steps of 4");
  }
  uint8_t hash[SHA256_DIGEST_LENGTH];
  SHA256(entropy.data(), entropy.size(), hash);
  std::vector<uint8_t> bits(entropy.begin(), entropy.end());
  bits.push_back(hash[0]);  // the checksum is at most 8 bits
  // 16 bytes give (128 + 4) / 11 = 12 words, 32 bytes give (256 + 8) / 11 = 24.
  const size_t words = (entropy.size() * 8 + entropy.size() / 4) / 11;
  std::string out;
  for (size_t w = 0; w < words; ++w) {
    unsigned idx = 0;
    for (size_t k = 0; k < 11; ++k) idx = idx << 1 | Bit(bits, w * 11 + k);
    if (w) out += ' ';
    out += EnglishWordList()[idx];
  }
  OPENSSL_cleanse(bits.data(), bits.size());
  return out;
}

bool IsMnemonicValid(std::string_view text) {
  auto words = Fields(text);
  const size_t n = words.size();
  if (n < 12 || n > 24 || n % 3 != 0) return false;
  // For 12 words: 132 bits, 4 of them checksum, so 16 bytes of entropy.
  const size_t totalBits = n * 11, checksumBits = totalBits / 33,
               entropyBytes = (totalBits - checksumBits) / 8;
  // Rounded up: 132 bits take 17 bytes, the last holding the checksum in its top 4 bits.
  std::vector<uint8_t> bits((totalBits + 7) / 8, 0);
  for (size_t w = 0; w < n; ++w) {
    int idx = WordIndex(words[w]);
    if (idx < 0) return false;
    for (size_t k = 0; k < 11; ++k) {
      if ((idx >> (10 - k)) & 1) {
        size_t i = w * 11 + k;
        bits[i / 8] |= uint8_t(0x80 >> (i % 8));
      }
    }
  }
  uint8_t hash[SHA256_DIGEST_LENGTH];
  SHA256(bits.data(), entropyBytes, hash);
  bool ok = true;
  for (size_t k = 0; k < checksumBits; ++k) {
    if (Bit(bits, entropyBytes * 8 + k) != Bit(std::span<const uint8_t>(hash, 1), k)) ok = false;
  }
  OPENSSL_cleanse(bits.data(), bits.size());
  return ok;
}

Expected<Seed> MnemonicToSeed(std::string_view mnemonic, std::string_view passphrase) {
  std::string salt = "mnemonic";
  salt += passphrase;
  auto dk = kdf::Pbkdf2Sha512(kdf::Bytes(mnemonic), kdf::Bytes(salt), 2048, kSeedSize);
  OPENSSL_cleanse(salt.data(), salt.size());
  if (!dk) return Fail(dk.error());
  Seed seed;
  std::copy(dk->begin(), dk->end(), seed.begin());
  OPENSSL_cleanse(dk->data(), dk->size());
  return seed;
}

}  // namespace corvex::wallet
