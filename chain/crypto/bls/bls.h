// The chain's BLS12-381 keys and signatures: SecretKey (a scalar), PublicKey (a G1
// point, 48 bytes compressed) and Signature (a G2 point, 96 bytes compressed), with
// signing and verification in the Ethereum ciphersuite, aggregation, a weighted
// aggregate of public keys, proof of possession and key generation from a supplied
// byte source.
//
// A default-constructed value is empty (holds no point or scalar); an absent value is
// a null pointer, for which the free IsEmpty overloads answer true. Empty values never
// end the process: comparisons and checks answer false, ToBytes and String give empty
// results, Sign gives an empty Signature.
//
// Thread safety: values are plain data. Aggregate and DecodeRLP change the receiver in
// place and must not run while other threads use it; everything else only reads.
// GenKey serialises its callers through one process-wide lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "chain/common/bytes.h"
#include "chain/rlp/rlp.h"
#include "platform/bls12381/curve.h"
#include "platform/error/error.h"

namespace corvex::crypto::bls {

class PublicKey;

class Signature {
 public:
  Signature() = default;

  // The 96-byte compressed form (no bytes for an empty value).
  common::Bytes ToBytes() const;
  bool IsEmpty() const { return !s_.has_value(); }
  // The hexadecimal text of the point: "0" for the identity, else "1" followed by the
  // coordinates x.c0 x.c1 y.c0 y.c1 in lower-case hex without leading zeros, separated
  // by spaces ("" for an empty value).
  std::string String() const;
  // Adds other to this signature in place. An empty other changes nothing; an empty
  // receiver takes other's value.
  void Aggregate(const Signature& other);
  Signature Copy() const { return *this; }
  bool Equals(const Signature& other) const;
  // The signature check of msg under pk; false when either is empty.
  bool Verify(std::span<const uint8_t> msg, const PublicKey& pk) const;
  // The proof-of-possession check: this signs pk's own 48-byte form.
  bool PopVerify(const PublicKey& pk) const;
  // RLP: one byte string holding the byte form; an empty value is the empty string.
  Status EncodeRLP(rlp::Writer& w) const;
  // Reads one byte string: the empty string makes this value empty; otherwise the
  // from-bytes reader's value or its error, which leaves this value unchanged.
  Status DecodeRLP(rlp::Stream& s);

  const std::optional<bls12381::G2>& point() const { return s_; }
  explicit Signature(const bls12381::G2& p) : s_(p) {}

 private:
  std::optional<bls12381::G2> s_;
};

class PublicKey {
 public:
  PublicKey() = default;

  // The 48-byte compressed form (no bytes for an empty value).
  common::Bytes ToBytes() const;
  bool IsEmpty() const { return !p_.has_value(); }
  // As Signature::String, with the coordinates x y.
  std::string String() const;
  void Aggregate(const PublicKey& other);  // as Signature::Aggregate
  PublicKey Copy() const { return *this; }
  bool Equals(const PublicKey& other) const;
  // RLP: one byte string holding the byte form; an empty value is the empty string.
  Status EncodeRLP(rlp::Writer& w) const;
  // Reads one byte string: the empty string makes this value empty; otherwise the
  // from-bytes reader's value or its error, which leaves this value unchanged.
  Status DecodeRLP(rlp::Stream& s);

  const std::optional<bls12381::G1>& point() const { return p_; }
  explicit PublicKey(const bls12381::G1& p) : p_(p) {}

 private:
  std::optional<bls12381::G1> p_;
};

class SecretKey {
 public:
  static constexpr bool kLogSecret = true;  // the loggers refuse it as a field or argument

  SecretKey() = default;
  ~SecretKey();  // wipes the scalar
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;

  bool IsEmpty() const { return !f_.has_value(); }
  // The scalar in lower-case hex without leading zeros ("" for an empty value).
  std::string String() const;
  bool Equals(const SecretKey& other) const;
  // The 32-byte big-endian form (no bytes for an empty value).
  common::Bytes ToBytes() const;
  // The signature of msg; empty when the key is empty or zero.
  Signature Sign(std::span<const uint8_t> msg) const;
  bls::PublicKey PublicKey() const;
  // The proof of possession: the signature of this key's public key in its 48-byte
  // form, with the ordinary signing tag.
  Signature PopProve() const;

  explicit SecretKey(const bls12381::Scalar& f) : f_(f) {}

 private:
  std::optional<bls12381::Scalar> f_;
};

bool IsEmpty(const Signature* s);
bool IsEmpty(const PublicKey* p);
bool IsEmpty(const SecretKey* k);

// Read one value from the start of `in`; the bytes after it are ignored. Errors read
// "err blsSignatureDeserialize <input hex>" / "err blsPublicKeyDeserialize <input hex>".
Expected<Signature> SignatureFromBytes(std::span<const uint8_t> in);
Expected<PublicKey> PublicKeyFromBytes(std::span<const uint8_t> in);

// A byte source in the manner of an io.Reader: fills a prefix of the buffer and
// returns how many bytes it wrote, or an error.
using ByteReader = std::function<Expected<size_t>(std::span<uint8_t>)>;

// A secret key from exactly 32 bytes of the source, read once: those bytes as a
// little-endian integer with the top bit cleared, and the next bit cleared too when
// the value is not below the group order. The same 32 bytes always give the same key.
// A source that fails or gives fewer bytes ends the process with
// "err blsSecretKeySetByCSPRNG". The error result is always empty.
Expected<SecretKey> GenKey(const ByteReader& source);

// The sum of weights[i]·keys[i] over the non-zero weights; ends the process with
// "len(pubkeys) must be equal to len(vec)" when the lists differ in length. Keys with a
// non-zero weight must not be empty.
PublicKey AggregatePublicKeysVec(std::span<const PublicKey> keys,
                                 std::span<const uint32_t> weights);
// key added to itself w times, by doubling and adding (w = 0 gives the identity).
PublicKey pubkeyExp(const PublicKey& key, uint32_t w);

}  // namespace corvex::crypto::bls
