// Account keys and signatures of the chain: secp256k1 private and public keys, 65-byte
// recoverable signatures R || S || V over the Keccak-256 of a message, addresses, the
// contract-address rules, and the check of Ethereum-format transaction signatures.
//
// A signature is checked only by recovering its signer and comparing, as an address
// (Signature::Verify) or as the 65-byte key (PublicKey::VerifySignature).
//
// Keys and signatures are immutable values; a PublicKey taken from a PrivateKey shares
// its key object. Every function may be called from any thread at once.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "chain/common/address.h"
#include "chain/common/bytes.h"
#include "chain/common/hash.h"
#include "chain/crypto/secp256k1/secp256k1.h"
#include "chain/crypto/secp256k1/secret_scalar.h"
#include "chain/rlp/rlp.h"
#include "platform/error/error.h"

namespace corvex::crypto {

// The platform's ECDSA key forms on secp256k1. A coordinate may be missing. The secret
// scalar D is kept as 32 big-endian bytes, wiped when the key goes; big integers hold only
// public values.
struct EcdsaPublicKey {
  std::optional<mpz_class> X, Y;
};
struct EcdsaPrivateKey {
  EcdsaPublicKey pub;
  secp256k1::SecretScalar D;
};

extern const Error errInvalidPubkey;  // "invalid secp256k1 public key"

class PublicKey;
class Signature;

class PrivateKey {
 public:
  static constexpr bool kLogSecret = true;  // the loggers refuse it as a field or argument

  PrivateKey() = default;  // no key
  explicit PrivateKey(std::shared_ptr<const EcdsaPrivateKey> k) : privKey_(std::move(k)) {}

  bool IsEmpty() const { return privKey_ == nullptr; }
  // The secret scalar as a number (zero for an empty key): a copy in GMP's memory, which is
  // not wiped. The key itself holds the scalar as bytes; ToBytes gives them.
  mpz_class D() const { return privKey_ ? privKey_->D.ToBig() : mpz_class(0); }
  crypto::PublicKey PublicKey() const;
  // 32 bytes, big-endian; empty when there is no key.
  common::Bytes ToBytes() const;
  // Signs the Keccak-256 of the message.
  Expected<Signature> Sign(std::span<const uint8_t> msg) const;
  const EcdsaPrivateKey* ecdsa() const { return privKey_.get(); }

 private:
  std::shared_ptr<const EcdsaPrivateKey> privKey_;
};

class PublicKey {
 public:
  PublicKey() = default;  // no key
  explicit PublicKey(std::shared_ptr<const EcdsaPublicKey> k) : pubKey_(std::move(k)) {}

  // True when there is no key or a coordinate is missing.
  bool IsEmpty() const;
  // 0x04 || X || Y, 65 bytes; empty for an empty key.
  common::Bytes ToBytes() const;
  // The last 20 bytes of Keccak-256(X || Y); the zero address for an empty key.
  common::Address Address() const;
  // Whether the signature over the message recovers to this very key.
  bool VerifySignature(std::span<const uint8_t> msg, const Signature& sig) const;
  const EcdsaPublicKey* ecdsa() const { return pubKey_.get(); }

  friend bool operator==(const PublicKey& a, const PublicKey& b) {
    return a.ToBytes() == b.ToBytes();
  }

  // One RLP byte string of the 65-byte form; an empty key is the empty string. Decoding
  // the empty string leaves the key as it is; other bytes must be a key on the curve.
  Status EncodeRLP(rlp::Writer& w) const;
  Status DecodeRLP(rlp::Stream& s);

 private:
  std::shared_ptr<const EcdsaPublicKey> pubKey_;
};

class Signature {
 public:
  Signature() = default;
  explicit Signature(std::vector<uint8_t> data) : data_(std::move(data)) {}

  const std::vector<uint8_t>& ToBytes() const { return data_; }
  bool IsEmpty() const { return data_.empty(); }
  // The address whose key made this signature over the message.
  Expected<common::Address> RecoverSignerAddress(std::span<const uint8_t> msg) const;
  // Whether the signature over the message recovers to the address.
  bool Verify(std::span<const uint8_t> msg, const common::Address& addr) const;

  // One RLP byte string of the stored bytes, decoded unchecked.
  Status EncodeRLP(rlp::Writer& w) const;
  Status DecodeRLP(rlp::Stream& s);

  // "0x" and lower-case hex; decoding errors are those of hexutil's byte strings.
  std::string MarshalJSON() const;
  Status UnmarshalJSON(std::string_view json);

  friend bool operator==(const Signature&, const Signature&) = default;

 private:
  std::vector<uint8_t> data_;
};

inline Signature SignatureFromBytes(std::span<const uint8_t> b) {
  return Signature(std::vector<uint8_t>(b.begin(), b.end()));
}

// A fresh key pair from the system's random source; both share one key object.
Expected<std::pair<PrivateKey, PublicKey>> GenerateKeyPair();
// Strict parse of a 32-byte big-endian secret.
Expected<PrivateKey> PrivateKeyFromBytes(std::span<const uint8_t> b);
// The same without the length check; invalid bytes give an empty key.
PrivateKey PrivateKeyFromBytesUnsafe(std::span<const uint8_t> b);
// A 65-byte uncompressed key on the curve, else errInvalidPubkey. The wrapper comes back in
// any case, holding no key when the parse failed, together with the parse error.
std::pair<PublicKey, Status> PublicKeyFromBytes(std::span<const uint8_t> b);

PublicKey ECDSAToPubKey(EcdsaPublicKey k);
const secp256k1::BitCurve& S256();

// Hash-level functions.
Expected<std::vector<uint8_t>> Sign(std::span<const uint8_t> hash, const EcdsaPrivateKey& key);
Expected<std::vector<uint8_t>> Ecrecover(std::span<const uint8_t> hash,
                                         std::span<const uint8_t> sig);
bool ValidateSignatureValues(uint8_t v, const mpz_class& r, const mpz_class& s, bool homestead);
std::vector<uint8_t> FromECDSA(const EcdsaPrivateKey* key);
std::vector<uint8_t> FromECDSAPub(const EcdsaPublicKey* key);
Expected<EcdsaPublicKey> UnmarshalPubkey(std::span<const uint8_t> b);
common::Address PubkeyToAddress(const EcdsaPublicKey& key);
// The address of a contract made by `addr` with `nonce` (CREATE).
common::Address CreateAddress(const common::Address& addr, uint64_t nonce);
// The address of a contract made with CREATE2 (EIP-1014).
common::Address CreateAddress2(const common::Address& addr, const common::Hash& salt,
                               std::span<const uint8_t> inithash);

// Ethereum-format transaction signatures.
struct DecodedSignature {
  mpz_class r, s, v;
};
// r, s and v of a 65-byte signature; another length is an error.
Expected<DecodedSignature> DecodeSignature(const Signature& sig);
mpz_class DeriveEthChainId(const mpz_class& v);
Expected<common::Address> HomesteadSignerSender(const Signature& sig, const common::Hash& sighash);
Status ValidateEthSignature(const Signature& sig, const common::Address& sender,
                            const common::Hash& sighash);

CORVEX_RLP_NAME(PublicKey, "crypto.PublicKey");
CORVEX_RLP_NAME(Signature, "crypto.Signature");

}  // namespace corvex::crypto
