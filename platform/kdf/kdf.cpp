/*
 * Derives keys from passwords with PBKDF2 and scrypt. The two PBKDF2 entry points only choose the
 * hash and share one checked call into OpenSSL. Scrypt checks its parameters, stretches password
 * and salt into p blocks with PBKDF2, runs ROMix on each block in place, then feeds the mixed
 * blocks back as the salt of a second PBKDF2 that gives the key. ROMix rests on BlockMix, and that
 * on the Salsa20/8 core.
 */
#include "platform/kdf/kdf.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>

namespace corvex::kdf {
namespace {

// n must be 1 to 31, since a shift by 32 is undefined; the callers pass 7, 9, 13 and 18.
inline uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Salsa20/8 core: b = b + 8 rounds of b.
void Salsa208(uint32_t b[16]) {
  uint32_t x[16];
  std::memcpy(x, b, sizeof x);
  // Each pass does two rounds, columns first and then rows, so four passes make the 8 rounds.
  for (int i = 0; i < 8; i += 2) {
    x[4] ^= Rotl(x[0] + x[12], 7);   x[8] ^= Rotl(x[4] + x[0], 9);
    x[12] ^= Rotl(x[8] + x[4], 13);  x[0] ^= Rotl(x[12] + x[8], 18);
    x[9] ^= Rotl(x[5] + x[1], 7);    x[13] ^= Rotl(x[9] + x[5], 9);
    x[1] ^= Rotl(x[13] + x[9], 13);  x[5] ^= Rotl(x[1] + x[13], 18);
    x[14] ^= Rotl(x[10] + x[6], 7);  x[2] ^= Rotl(x[14] + x[10], 9);
    x[6] ^= Rotl(x[2] + x[14], 13);  x[10] ^= Rotl(x[6] + x[2], 18);
    x[3] ^= Rotl(x[15] + x[11], 7);  x[7] ^= Rotl(x[3] + x[15], 9);
    x[11] ^= Rotl(x[7] + x[3], 13);  x[15] ^= Rotl(x[11] + x[7], 18);
    x[1] ^= Rotl(x[0] + x[3], 7);    x[2] ^= Rotl(x[1] + x[0], 9);
    x[3] ^= Rotl(x[2] + x[1], 13);   x[0] ^= Rotl(x[3] + x[2], 18);
    x[6] ^= Rotl(x[5] + x[4], 7);    x[7] ^= Rotl(x[6] + x[5], 9);
    x[4] ^= Rotl(x[7] + x[6], 13);   x[5] ^= Rotl(x[4] + x[7], 18);
    x[11] ^= Rotl(x[10] + x[9], 7);  x[8] ^= Rotl(x[11] + x[10], 9);
    x[9] ^= Rotl(x[8] + x[11], 13);  x[10] ^= Rotl(x[9] + x[8], 18);
    x[12] ^= Rotl(x[15] + x[14], 7); x[13] ^= Rotl(x[12] + x[15], 9);
    x[14] ^= Rotl(x[13] + x[12], 13); x[15] ^= Rotl(x[14] + x[13], 18);
  }
  for (int i = 0; i < 16; i++) b[i] += x[i];
}

// BlockMix over 2r 64-byte blocks (as 16-word groups): in -> out, even blocks first.
void BlockMix(const uint32_t* in, uint32_t* out, uint64_t r) {
  uint32_t x[16];
  // The chain starts from the last block, so the first output already depends on both ends of the
  // input. out must not overlap in, which is still read while out is written.
  std::memcpy(x, in + (2 * r - 1) * 16, 64);
  for (uint64_t i = 0; i < 2 * r; i++) {
    for (int k = 0; k < 16; k++) x[k] ^= in[i * 16 + k];
    Salsa208(x);
    // With r = 8, blocks 0, 1, 2 and 15 go to places 0, 8, 1 and 15.
    uint64_t dst = (i % 2 == 0) ? (i / 2) : (r + i / 2);
    std::memcpy(out + dst * 16, x, 64);
  }
}

// Mixes one block of 128 * r bytes in place. v needs room for N * 32 * r words, x and y for 32 * r
// words each. The swaps exchange local pointers only, so x is the current state after each step.
void ROMix(uint8_t* block, uint64_t r, uint64_t N, uint32_t* v, uint32_t* x, uint32_t* y) {
  const uint64_t words = 32 * r;
  for (uint64_t k = 0; k < words; k++) {
    const uint8_t* b = block + 4 * k;
    x[k] = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  }
  for (uint64_t i = 0; i < N; i++) {
    std::memcpy(v + i * words, x, words * 4);
    BlockMix(x, y, r);
    std::swap(x, y);
  }
  for (uint64_t i = 0; i < N; i++) {
    const uint32_t* last = x + (2 * r - 1) * 16;
    // The mask stands for modulo N and works only because N is a power of two: with N = 16, a low
    // word of 43 picks entry 43 & 15 = 11.
    uint64_t j = (uint64_t(last[0]) | uint64_t(last[1]) << 32) & (N - 1);
    const uint32_t* vj = v + j * words;
    for (uint64_t k = 0; k < words; k++) x[k] ^= vj[k];
    BlockMix(x, y, r);
    std::swap(x, y);
  }
  for (uint64_t k = 0; k < words; k++) {
    uint8_t* b = block + 4 * k;
    b[0] = uint8_t(x[k]);
    b[1] = uint8_t(x[k] >> 8);
    b[2] = uint8_t(x[k] >> 16);
    b[3] = uint8_t(x[k] >> 24);
  }
}

Expected<std::vector<uint8_t>> Pbkdf2(const EVP_MD* md, std::span<const uint8_t> password,
                                      std::span<const uint8_t> salt, uint64_t iterations,
                                      size_t dkLen) {
  // OpenSSL takes these sizes and the count as int, so larger values are refused before the casts
  // could cut them.
  if (iterations == 0 || iterations > INT_MAX || dkLen > INT_MAX || password.size() > INT_MAX ||
      salt.size() > INT_MAX) {
    return Fail("pbkdf2: parameters out of range");
  }
  std::vector<uint8_t> out(dkLen);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                        static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), md,
                        static_cast<int>(dkLen), out.data()) != 1) {
    return Fail("pbkdf2: key derivation failed");
  }
  return out;
}

}  // namespace

Expected<std::vector<uint8_t>> Pbkdf2Sha256(std::span<const uint8_t> password,
                                            std::span<const uint8_t> salt, uint64_t iterations,
                                            size_t dkLen) {
  return Pbkdf2(EVP_sha256(), password, salt, iterations, dkLen);
}

Expected<std::vector<uint8_t>> Pbkdf2Sha512(std::span<const uint8_t> password,
                                            std::span<const uint8_t> salt, uint64_t iterations,
                                            size_t dkLen) {
  return Pbkdf2(EVP_sha512(), password, salt, iterations, dkLen);
}

Expected<std::vector<uint8_t>> Scrypt(std::span<const uint8_t> password,
                                      std::span<const uint8_t> salt, uint64_t N, uint64_t r,
                                      uint64_t p, size_t dkLen) {
  if (N <= 1 || (N & (N - 1)) != 0) return Fail("scrypt: N must be > 1 and a power of 2");
  // r is bounded before 128 * r is used as a divisor, so that product cannot wrap. With r = 8 a
  // table entry takes 1024 bytes, so N may be at most 2^31 / 1024 = 2^21.
  if (r == 0 || p == 0 || r * p >= (uint64_t{1} << 30) || r > kScryptMaxMemory / 128 ||
      N > kScryptMaxMemory / (128 * r) || p > kScryptMaxMemory / (128 * r)) {
    return Fail("scrypt: parameters are too large");
  }
  const uint64_t block = 128 * r;
  auto b = Pbkdf2Sha256(password, salt, 1, p * block);
  if (!b) return b;
  std::unique_ptr<uint32_t[]> v, xy;
  try {
    // The arrays start uninitialised; ROMix writes each entry before it reads it.
    v.reset(new uint32_t[N * 32 * r]);
    xy.reset(new uint32_t[64 * r]);
  } catch (const std::bad_alloc&) {
    OPENSSL_cleanse(b->data(), b->size());
    return Fail("scrypt: not enough memory for these parameters");
  }
  // The blocks are mixed one after another over the same v and xy, so a larger p costs time but no
  // second table.
  for (uint64_t i = 0; i < p; i++) {
    ROMix(b->data() + i * block, r, N, v.get(), xy.get(), xy.get() + 32 * r);
  }
  OPENSSL_cleanse(v.get(), N * 32 * r * 4);
  OPENSSL_cleanse(xy.get(), 64 * r * 4);
  auto dk = Pbkdf2Sha256(password, *b, 1, dkLen);
  OPENSSL_cleanse(b->data(), b->size());
  return dk;
}

}  // namespace corvex::kdf
