// ECIES as the chain's encrypted peer handshake uses it: an ephemeral key pair,
// Diffie-Hellman agreement, the NIST SP 800-56A concatenation KDF, AES-CTR and an HMAC.
//
// Message layout (Encrypt writes, Decrypt reads):
//   R          1 + 2*ceil(bits/8) bytes   ephemeral public key, 0x04 || X || Y
//   IV         16 bytes                   random
//   ciphertext len(m) bytes               m under AES-CTR with key Ke, IV as first counter
//   tag        digest size bytes          HMAC(Km, IV || ciphertext || s2)
// with K = KDF(z, s1, 2*KeyLen), Ke = K[:KeyLen], Km = H(K[KeyLen:]).
//
// Thread safety: curves and parameter sets are immutable; every call makes its own hash
// and cipher objects, so calls may run in parallel.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "chain/crypto/secp256k1/secp256k1.h"
#include "chain/crypto/secp256k1/secret_scalar.h"
#include "platform/error/error.h"
#include "platform/random/random.h"

namespace corvex::crypto::ecies {

using Point = secp256k1::Point;

extern const Error ErrImport;                      // "ecies: failed to import key"
extern const Error ErrInvalidCurve;                // "ecies: invalid elliptic curve"
extern const Error ErrInvalidParams;               // "ecies: invalid ECIES parameters"
extern const Error ErrInvalidPublicKey;            // "ecies: invalid public key"
extern const Error ErrSharedKeyIsPointAtInfinity;  // "ecies: shared key is point at infinity"
extern const Error ErrSharedKeyTooBig;             // "ecies: shared key params are too big"
extern const Error ErrKeyDataTooLong;              // "ecies: can't supply requested key data"
extern const Error ErrSharedTooLong;               // "ecies: shared secret is too long"
extern const Error ErrInvalidMessage;              // "ecies: invalid message"
extern const Error ErrUnsupportedECDHAlgorithm;    // "ecies: unsupported ECDH algorithm"
extern const Error ErrUnsupportedECIESParameters;  // "ecies: unsupported ECIES parameters"

// An elliptic curve over a prime field that ECIES can work on.
class Curve {
 public:
  virtual ~Curve() = default;
  virtual std::string_view Name() const = 0;
  virtual int BitSize() const = 0;
  virtual const mpz_class& P() const = 0;  // field prime
  virtual const mpz_class& N() const = 0;  // group order
  virtual bool IsOnCurve(const mpz_class& x, const mpz_class& y) const = 0;
  // point * big-endian scalar in constant time; none for an off-curve point or a scalar
  // that is zero or not below N.
  virtual std::optional<Point> ScalarMult(const Point& p, std::span<const uint8_t> k) const = 0;
  virtual std::optional<Point> ScalarBaseMult(std::span<const uint8_t> k) const = 0;
  int ByteLen() const { return (BitSize() + 7) / 8; }
};

const Curve& Secp256k1();  // the default curve
const Curve& P256();
const Curve& P384();
const Curve& P521();

enum class HashAlgo { kSHA256, kSHA384, kSHA512 };

struct ECIESParams {
  std::string_view name;
  HashAlgo hashAlgo;
  int BlockSize;  // AES block, and the IV length
  int KeyLen;     // encryption key and MAC key material, each
};

extern const ECIESParams ECIES_AES128_SHA256;
extern const ECIESParams ECIES_AES256_SHA384;
extern const ECIESParams ECIES_AES256_SHA512;

// The parameter set of a curve, or null for a curve that has none.
const ECIESParams* ParamsFromCurve(const Curve& curve);

struct PublicKey {
  mpz_class X, Y;
  const Curve* curve = nullptr;
  const ECIESParams* Params = nullptr;  // null: take the curve's set
};

// D is the secret scalar as big-endian bytes (the curve's byte length), wiped when the key
// goes; big integers hold only public values.
struct PrivateKey {
  PublicKey pub;
  secp256k1::SecretScalar D;
};

// A fresh key over the curve from the random source; null params take the curve's set.
Expected<PrivateKey> GenerateKey(RandomSource& rand, const Curve& curve,
                                 const ECIESParams* params = nullptr);
// X of D * public, left-padded to skLen + macLen bytes.
Expected<std::vector<uint8_t>> GenerateShared(const PrivateKey& prv, const PublicKey& pub,
                                              size_t skLen, size_t macLen);
Expected<std::vector<uint8_t>> Encrypt(RandomSource& rand, const PublicKey& pub,
                                       std::span<const uint8_t> m, std::span<const uint8_t> s1,
                                       std::span<const uint8_t> s2);
Expected<std::vector<uint8_t>> Decrypt(const PrivateKey& prv, std::span<const uint8_t> c,
                                       std::span<const uint8_t> s1, std::span<const uint8_t> s2);

// The concatenation KDF: kdLen bytes of H(counter || z || s1) blocks, counter from 1.
Expected<std::vector<uint8_t>> ConcatKDF(HashAlgo hash, std::span<const uint8_t> z,
                                         std::span<const uint8_t> s1, size_t kdLen);

// A secp256k1 key pair (32-byte secret or 65-byte public form) as ECIES keys with the
// AES-128/SHA-256 set.
Expected<PrivateKey> ImportECDSA(std::span<const uint8_t> secret32);
Expected<PublicKey> ImportECDSAPublic(std::span<const uint8_t> pub65);

}  // namespace corvex::crypto::ecies
