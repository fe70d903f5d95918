/*
 * Turns a mnemonic's seed into a secp256k1 private key by reducing its first 40 bytes into the
 * range 1 to n - 1. KeyFromMnemonic gets the seed, passes the prefix to ScalarFromSeedPrefix and
 * builds the key from the 32 bytes that come back. The text is not checked as a mnemonic here, and
 * other spacing gives another key.
 */
#include "chain/wallet/key_derivation.h"

#include <openssl/crypto.h>

#include "chain/wallet/bip39.h"

namespace corvex::wallet {
namespace {

// n - 1 in 64-bit words, least significant first.
constexpr std::array<uint64_t, 5> kOrderMinusOne = {
    0xBFD25E8CD0364140ULL, 0xBAAEDCE6AF48A03BULL, 0xFFFFFFFFFFFFFFFEULL, 0xFFFFFFFFFFFFFFFFULL, 0};

}  // namespace

std::array<uint8_t, 32> ScalarFromSeedPrefix(std::span<const uint8_t, 40> seed40) {
  // Bitwise long division from the top bit: r stays below 2 (n - 1) < 2^258.
  std::array<uint64_t, 5> r{};
  for (size_t i = 0; i < 320; ++i) {
    uint64_t bit = (seed40[i / 8] >> (7 - i % 8)) & 1;
    // From the top word down, so that each word takes its lower neighbour's top bit before that
    // neighbour is shifted.
    for (size_t k = 4; k > 0; --k) r[k] = (r[k] << 1) | (r[k - 1] >> 63);
    r[0] = (r[0] << 1) | bit;
    std::array<uint64_t, 5> t;
    uint64_t borrow = 0;
    for (size_t k = 0; k < 5; ++k) {
      // A negative difference wraps in 128 bits, and the lowest bit of the upper half is then the
      // borrow.
      unsigned __int128 d = static_cast<unsigned __int128>(r[k]) - kOrderMinusOne[k] - borrow;
      t[k] = static_cast<uint64_t>(d);
      borrow = static_cast<uint64_t>(d >> 64) & 1;
    }
    uint64_t keep = 0 - borrow;  // all ones when r < n - 1: keep r
    for (size_t k = 0; k < 5; ++k) r[k] = (r[k] & keep) | (t[k] & ~keep);
    OPENSSL_cleanse(t.data(), sizeof t);
  }
  // + 1: r < n - 1, so no carry leaves the 256 bits.
  uint64_t carry = 1;
  for (size_t k = 0; k < 4; ++k) {
    unsigned __int128 s = static_cast<unsigned __int128>(r[k]) + carry;
    r[k] = static_cast<uint64_t>(s);
    carry = static_cast<uint64_t>(s >> 64);
  }
  std::array<uint8_t, 32> out;
  // The lowest byte of r[0] goes to out[31], the highest byte of r[3] to out[0].
  for (size_t i = 0; i < 32; ++i) out[31 - i] = static_cast<uint8_t>(r[i / 8] >> (8 * (i % 8)));
  OPENSSL_cleanse(r.data(), sizeof r);
  return out;
}

Expected<crypto::PrivateKey> KeyFromMnemonic(std::string_view mnemonic) {
  auto seed = MnemonicToSeed(mnemonic, "");
  if (!seed) return Fail(seed.error());
  auto d = ScalarFromSeedPrefix(std::span<const uint8_t, 40>(seed->data(), 40));
  OPENSSL_cleanse(seed->data(), seed->size());
  auto key = crypto::PrivateKeyFromBytes(d);
  OPENSSL_cleanse(d.data(), d.size());
  return key;
}

}  // namespace corvex::wallet
