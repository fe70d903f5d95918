// The process's binding to libsecp256k1: one signing and verification context,
// recoverable signing and public-key recovery on 32-byte hashes, and BitCurve, the
// secp256k1 curve object that the key types and ECIES use.
//
// Byte forms: scalars are 32 bytes big-endian; a public key is 65 bytes 0x04 || x || y;
// a signature is 65 bytes R || S || V, V the recovery id (0 to 3).
//
// Thread safety: the context is made once and then only read; every function here may
// run on any number of threads at once.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chain/crypto/secp256k1/secret_scalar.h"
#include "platform/error/error.h"
#include "platform/random/random.h"

struct secp256k1_context_struct;

namespace corvex::crypto::secp256k1 {

extern const Error ErrInvalidMsgLen;        // "invalid message length, need 32 bytes"
extern const Error ErrInvalidSignatureLen;  // "invalid signature length"
extern const Error ErrInvalidRecoveryID;    // "invalid signature recovery id"
extern const Error ErrInvalidKey;           // "invalid private key"
extern const Error ErrInvalidPubkey;        // "invalid public key"
extern const Error ErrSignFailed;           // "signing failed"
extern const Error ErrRecoverFailed;        // "recovery failed"

// The library context, created on first use with fatal error callbacks.
const secp256k1_context_struct* Context();

// Signs a 32-byte hash with a 32-byte secret key: R || S || V, S always in the lower
// half, the same bytes for the same key and hash (RFC 6979 nonces).
Expected<std::vector<uint8_t>> Sign(std::span<const uint8_t> hash, std::span<const uint8_t> seckey);
// The 65-byte public key that made `sig` over `hash`.
Expected<std::vector<uint8_t>> RecoverPubkey(std::span<const uint8_t> hash,
                                             std::span<const uint8_t> sig);
// ErrInvalidSignatureLen unless 65 bytes; ErrInvalidRecoveryID when V is 4 or more.
Status CheckSignature(std::span<const uint8_t> sig);

struct Point {
  mpz_class x, y;
  friend bool operator==(const Point&, const Point&) = default;
};

// The parameters of a short Weierstrass curve over a prime field, as a value of its own:
// the record that BitCurve::Params hands out, which the caller may change freely.
struct CurveParams {
  mpz_class P, N, B, Gx, Gy;
  int BitSize = 0;
  std::string Name;
};

// y^2 = x^3 + B over the prime field P, a = 0.
class BitCurve {
 public:
  mpz_class P, N, B, Gx, Gy;
  int BitSize = 256;

  // A new record of P, N, B, Gx, Gy and BitSize; its Name is empty.
  CurveParams Params() const;

  bool IsOnCurve(const mpz_class& x, const mpz_class& y) const;
  // General big-integer addition and doubling (slow path; no caller is hot). The point at
  // infinity has no affine form: a result at infinity comes back as (0, 0).
  Point Add(const Point& a, const Point& b) const;
  Point Double(const Point& a) const;
  // point * big-endian scalar, in constant time. No point when the point is not on the
  // curve or the scalar is zero or not below N. A scalar longer than 32 bytes is a usage
  // error and ends the process.
  std::optional<Point> ScalarMult(const Point& p, std::span<const uint8_t> scalar) const;
  std::optional<Point> ScalarBaseMult(std::span<const uint8_t> scalar) const;
  // 0x04 || x || y (65 bytes).
  std::vector<uint8_t> Marshal(const mpz_class& x, const mpz_class& y) const;
  // The point of exactly 65 bytes starting with 0x04, unchecked; otherwise none.
  std::optional<Point> Unmarshal(std::span<const uint8_t> data) const;

 private:
  struct Jacobian {
    mpz_class x, y, z;
  };
  Jacobian AddJacobian(const Jacobian& a, const Jacobian& b) const;
  Jacobian DoubleJacobian(const Jacobian& a) const;
  Point AffineFromJacobian(const Jacobian& j) const;
};

// The one secp256k1 curve (SEC 2 parameters).
const BitCurve& S256();

// Writes |v| big-endian, right-aligned into out; bytes that do not fit are dropped.
void ReadBits(const mpz_class& v, std::span<uint8_t> out);
// The bytes as a big-endian number.
mpz_class FromBigEndian(std::span<const uint8_t> bytes);
// A secret scalar in [1, n-1] as byteLen big-endian bytes (at most SecretScalar::kMaxBytes):
// (byteLen + 8 random bytes) mod (n - 1) + 1. The 8 extra bytes make the bias of the
// reduction negligible. The reduction runs in constant time in wiped memory (OpenSSL's
// secure big numbers); no copy of the secret is left behind.
Expected<SecretScalar> RandFieldElement(RandomSource& rand, const mpz_class& n, size_t byteLen);
// Overwrites a buffer with zeros in a way the compiler keeps.
void SecureZero(std::span<uint8_t> buf);

}  // namespace corvex::crypto::secp256k1
