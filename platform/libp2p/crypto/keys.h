// Identity keys of the peer-to-peer stack: RSA, Ed25519 and secp256k1 key pairs, their
// marshalled (protobuf) forms, and signing and verification with each.
//
// Wire forms (key_pb.h spells out the container):
//   PublicKey  = 08 <type> 12 <len> <data>, always both fields, shortest varints, so that the
//                bytes (which peer IDs hash) are the same wherever the key is encoded.
//   type  RSA = 0        data: DER SubjectPublicKeyInfo;  private: DER PKCS#1 RSAPrivateKey
//         Ed25519 = 1    data: 32 raw bytes;              private: seed (32) ‖ public key (32)
//         Secp256k1 = 2  data: 33-byte compressed point;  private: 32-byte big-endian scalar
//   Signatures: RSA PKCS#1 v1.5 over SHA-256; Ed25519 as RFC 8032; secp256k1 ECDSA over
//   SHA-256 of the message, DER, low S.
//
// Keys are immutable values; copies share one representation. PrivateKey wipes its secret
// bytes when the last copy goes. The marshalled private key is a secret: never log it.
//
// Thread safety: any number of threads may use the same key (sign, verify, marshal) at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/error/error.h"

namespace corvex::libp2p::crypto {

enum class KeyType : uint8_t { kRsa = 0, kEd25519 = 1, kSecp256k1 = 2, kEcdsa = 3 };

// "RSA", "Ed25519", "Secp256k1", "ECDSA".
const char* KeyTypeName(KeyType t);

extern const Error kErrBadKey;            // kind of "crypto: invalid ... key"
extern const Error kErrUnsupportedKey;    // kind of "crypto: unsupported key type N"
extern const Error kErrRsaKeySize;        // kind of "crypto: RSA key of N bits; ..."

// RSA sizes accepted from outside and generated: below 2048 bits is too weak to trust, above
// 8192 too costly to verify.
inline constexpr int kMinRsaBits = 2048;
inline constexpr int kMaxRsaBits = 8192;

class PublicKey {
 public:
  // Parses a marshalled PublicKey. The data must be in its canonical form: for RSA the exact
  // DER that re-encoding gives; for secp256k1 a compressed or uncompressed point (kept and
  // re-marshalled compressed, as every peer does).
  static Expected<PublicKey> Unmarshal(std::span<const uint8_t> protobuf);
  // From the Data field alone.
  static Expected<PublicKey> FromData(KeyType type, std::span<const uint8_t> data);

  KeyType type() const;
  // The Data field: DER SubjectPublicKeyInfo, 32 bytes, or 33 bytes.
  const std::vector<uint8_t>& data() const;
  // The PublicKey protobuf.
  std::vector<uint8_t> Marshal() const;
  // Whether sig is this key's signature of msg. Never throws, never fails otherwise.
  bool Verify(std::span<const uint8_t> msg, std::span<const uint8_t> sig) const;

  friend bool operator==(const PublicKey& a, const PublicKey& b);

  struct Rep;

 private:
  explicit PublicKey(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  friend class PrivateKey;
  std::shared_ptr<const Rep> rep_;
};

class PrivateKey {
 public:
  static constexpr bool kLogSecret = true;  // the loggers refuse it as a field or argument

  // A new key: RSA of `rsa_bits` bits (kMinRsaBits..kMaxRsaBits), Ed25519 or secp256k1.
  static Expected<PrivateKey> Generate(KeyType type, int rsa_bits = 2048);
  // Ed25519 from its 32-byte seed; secp256k1 from its 32-byte scalar (in 1..n-1).
  static Expected<PrivateKey> Ed25519FromSeed(std::span<const uint8_t> seed);
  static Expected<PrivateKey> Secp256k1FromScalar(std::span<const uint8_t> scalar);
  // Parses a marshalled PrivateKey (the stack's key-file form). An Ed25519 key whose public
  // half does not belong to its seed is refused, as is the legacy 96-byte form whose two
  // public copies differ.
  static Expected<PrivateKey> Unmarshal(std::span<const uint8_t> protobuf);

  KeyType type() const;
  const PublicKey& public_key() const;
  // The PrivateKey protobuf. A secret.
  std::vector<uint8_t> Marshal() const;
  Expected<std::vector<uint8_t>> Sign(std::span<const uint8_t> msg) const;

  struct Rep;

 private:
  explicit PrivateKey(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

}  // namespace corvex::libp2p::crypto
