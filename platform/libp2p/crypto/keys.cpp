// Keys on OpenSSL 3 (RSA, Ed25519) and libsecp256k1 (secp256k1).
#include "platform/libp2p/crypto/keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <secp256k1.h>

#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "platform/libp2p/crypto/key_pb.h"
#include "platform/libp2p/crypto/sha256.h"
#include "platform/random/secp256k1_context.h"

namespace corvex::libp2p::crypto {

const Error kErrBadKey("crypto: invalid key");
const Error kErrUnsupportedKey("crypto: unsupported key type");
const Error kErrRsaKeySize("crypto: RSA key size out of range");

// A number outside the enum, which a cast can produce, falls past the switch to "unknown".
const char* KeyTypeName(KeyType t) {
  switch (t) {
    case KeyType::kRsa:
      return "RSA";
    case KeyType::kEd25519:
      return "Ed25519";
    case KeyType::kSecp256k1:
      return "Secp256k1";
    case KeyType::kEcdsa:
      return "ECDSA";
  }
  return "unknown";
}

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::shared_ptr<EVP_PKEY>;
// Takes over the caller's reference, so the raw pointer must not be freed again. Wrapping comes
// right after creation, so that a later refusal still frees the key.
Pkey MakePkey(EVP_PKEY* k) { return Pkey(k, PkeyFree()); }

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

Error BadKey(const std::string& what) { return Error::OfKind(kErrBadKey, "crypto: " + what); }

Error Unsupported(uint64_t type) {
  return Error::OfKind(kErrUnsupportedKey, fmt::format("crypto: unsupported key type {}", type));
}

// One secp256k1 context for the process, randomised once against side channels; after that
// it is only read, which libsecp256k1 allows from any number of threads.
const secp256k1_context* Secp() {
  // The language runs this initialiser once even when threads arrive together, so no lock is
  // needed. The context is not freed and lives until the process ends.
  static secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    // Randomisation only hardens against side channels; a context without it is still sound.
    RandomizeSecp256k1Context(c);
    return c;
  }();
  return ctx;
}

// With buf null, i2d allocates the buffer itself and returns its length. That buffer may hold a
// private key, so it is wiped as it is freed. The result is empty on failure.
std::vector<uint8_t> DerOf(int (*i2d)(const EVP_PKEY*, unsigned char**), const EVP_PKEY* k) {
  unsigned char* buf = nullptr;
  int n = i2d(k, &buf);
  if (n <= 0) return {};
  std::vector<uint8_t> out(buf, buf + n);
  OPENSSL_clear_free(buf, static_cast<size_t>(n));
  return out;
}

Status CheckRsaBits(const EVP_PKEY* k) {
  int bits = EVP_PKEY_get_bits(k);
  if (bits < kMinRsaBits || bits > kMaxRsaBits) {
    return Fail(Error::OfKind(
        kErrRsaKeySize, fmt::format("crypto: RSA key of {} bits; {} to {} bits are accepted", bits,
                                    kMinRsaBits, kMaxRsaBits)));
  }
  return {};
}

// md is null for Ed25519, which hashes the message itself. Anything but 1 from OpenSSL, errors
// included, counts as no valid signature.
bool EvpVerify(EVP_PKEY* k, const EVP_MD* md, std::span<const uint8_t> msg,
               std::span<const uint8_t> sig) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, k) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

// Asks for the length first, then signs. No padding is chosen, so RSA gets EVP's default, PKCS #1
// v1.5, and EvpVerify expects the same.
Expected<std::vector<uint8_t>> EvpSign(EVP_PKEY* k, const EVP_MD* md,
                                       std::span<const uint8_t> msg) {
  MdCtx ctx(EVP_MD_CTX_new());
  size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, k) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, msg.data(), msg.size()) != 1) {
    return Fail("crypto: signing failed");
  }
  std::vector<uint8_t> sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) != 1) {
    return Fail("crypto: signing failed");
  }
  sig.resize(len);
  return sig;
}

}  // namespace

// data is set for each supported type and is what equality and Marshal go by, so it must stay the
// one canonical form of the key.
struct PublicKey::Rep {
  KeyType type;
  std::vector<uint8_t> data;  // canonical Data field
  Pkey pkey;                  // RSA and Ed25519
  secp256k1_pubkey secp{};    // secp256k1
};

// An Ed25519 key sits here twice: pkey signs, while secret is what Marshal writes. An RSA key
// leaves secret empty and is encoded from pkey.
struct PrivateKey::Rep {
  Rep(KeyType t, PublicKey p) : type(t), pub(std::move(p)) {}
  KeyType type;
  PublicKey pub;
  Pkey pkey;                    // RSA and Ed25519
  std::vector<uint8_t> secret;  // Ed25519 seed or secp256k1 scalar
  // Wipes the seed or scalar before the vector's memory is released; the body runs before the
  // members are destroyed.
  ~Rep() {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  }
};

KeyType PublicKey::type() const { return rep_->type; }
const std::vector<uint8_t>& PublicKey::data() const { return rep_->data; }

std::vector<uint8_t> PublicKey::Marshal() const {
  return EncodeKeyContainer(static_cast<uint64_t>(rep_->type), rep_->data);
}

// Comparing canonical bytes makes a secp256k1 key equal whether it was read from 33 or 65 bytes.
bool operator==(const PublicKey& a, const PublicKey& b) {
  return a.rep_->type == b.rep_->type && a.rep_->data == b.rep_->data;
}

// Checks the bytes and brings them to canonical form. RSA and Ed25519 input is kept as given; a
// 65-byte secp256k1 point is stored as 33 bytes, so data() may differ from the input.
Expected<PublicKey> PublicKey::FromData(KeyType type, std::span<const uint8_t> data) {
  auto rep = std::make_shared<Rep>();
  rep->type = type;
  switch (type) {
    case KeyType::kRsa: {
      const unsigned char* p = data.data();
      EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(data.size()));
      if (!k) return Fail(BadKey("invalid RSA public key"));
      rep->pkey = MakePkey(k);
      // d2i_PUBKEY moves p past what it parsed and reads keys of other algorithms too, so trailing
      // bytes and foreign keys have to be refused here.
      if (p != data.data() + data.size() || EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) {
        return Fail(BadKey("invalid RSA public key"));
      }
      if (auto st = CheckRsaBits(k); !st) return Fail(st.error());
      // Peer IDs hash these bytes, so only the one DER encoding of the key is accepted.
      rep->data = DerOf(i2d_PUBKEY, k);
      if (rep->data.size() != data.size() ||
          !std::equal(rep->data.begin(), rep->data.end(), data.begin())) {
        return Fail(BadKey("RSA public key is not in canonical DER"));
      }
      break;
    }
    case KeyType::kEd25519: {
      // The call below is told 32 whatever the span holds, so a shorter span would be read past
      // its end.
      if (data.size() != 32) return Fail(BadKey("Ed25519 public key must be 32 bytes"));
      EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, data.data(), 32);
      if (!k) return Fail(BadKey("invalid Ed25519 public key"));
      rep->pkey = MakePkey(k);
      rep->data.assign(data.begin(), data.end());
      break;
    }
    case KeyType::kSecp256k1: {
      // Compressed (02/03) or uncompressed (04) points; libsecp256k1 also takes the hybrid
      // forms 06/07, which no peer writes, so those are refused up front.
      if (!((data.size() == 33 && (data[0] == 2 || data[0] == 3)) ||
            (data.size() == 65 && data[0] == 4)) ||
          secp256k1_ec_pubkey_parse(Secp(), &rep->secp, data.data(), data.size()) != 1) {
        return Fail(BadKey("invalid secp256k1 public key"));
      }
      // 33 is one prefix byte for the parity of y plus the 32-byte x.
      rep->data.resize(33);
      size_t len = 33;
      secp256k1_ec_pubkey_serialize(Secp(), rep->data.data(), &len, &rep->secp,
                                    SECP256K1_EC_COMPRESSED);
      break;
    }
    default:
      return Fail(Unsupported(static_cast<uint64_t>(type)));
  }
  return PublicKey(std::move(rep));
}

Expected<PublicKey> PublicKey::Unmarshal(std::span<const uint8_t> protobuf) {
  auto c = DecodeKeyContainer(protobuf, "PublicKey");
  if (!c) return Fail(c.error());
  // Tested before the cast, which could drop the high bits of a 64-bit number. Type 3 passes here
  // and is refused by FromData.
  if (c->type > 3) return Fail(Unsupported(c->type));
  return FromData(static_cast<KeyType>(c->type), c->data);
}

bool PublicKey::Verify(std::span<const uint8_t> msg, std::span<const uint8_t> sig) const {
  switch (rep_->type) {
    case KeyType::kRsa:
      return EvpVerify(rep_->pkey.get(), EVP_sha256(), msg, sig);
    case KeyType::kEd25519:
      return sig.size() == 64 && EvpVerify(rep_->pkey.get(), nullptr, msg, sig);
    case KeyType::kSecp256k1: {
      secp256k1_ecdsa_signature s;
      if (sig.empty() ||
          secp256k1_ecdsa_signature_parse_der(Secp(), &s, sig.data(), sig.size()) != 1) {
        return false;
      }
      // Low S only, as libsecp256k1 and the other peers verify.
      auto h = Sha256(msg);
      // libsecp256k1 takes the 32-byte digest, not the message, so this hash must match the one in
      // Sign.
      return secp256k1_ecdsa_verify(Secp(), &s, h.data(), &rep_->secp) == 1;
    }
    default:
      return false;
  }
}

namespace {

// Declared here because Unmarshal calls it ahead of its definition; reopening the unnamed
// namespace gives the same function.
Expected<PrivateKey> Ed25519FromParts(std::span<const uint8_t> seed,
                                      std::span<const uint8_t> claimed_pub);

}  // namespace

namespace {

// The representation of an RSA private key held by `k`, with its public half.
Expected<std::shared_ptr<PrivateKey::Rep>> RsaRep(Pkey k) {
  if (EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_RSA) return Fail(BadKey("invalid RSA private key"));
  if (auto st = CheckRsaBits(k.get()); !st) return Fail(st.error());
  auto pub = PublicKey::FromData(KeyType::kRsa, DerOf(i2d_PUBKEY, k.get()));
  if (!pub) return Fail(pub.error());
  auto rep = std::make_shared<PrivateKey::Rep>(KeyType::kRsa, *pub);
  rep->pkey = std::move(k);
  return rep;
}

}  // namespace

KeyType PrivateKey::type() const { return rep_->type; }
const PublicKey& PrivateKey::public_key() const { return rep_->pub; }

// The public key is computed from the seed by OpenSSL, so the two halves cannot disagree. The seed
// is copied, and the caller keeps its own to wipe.
Expected<PrivateKey> PrivateKey::Ed25519FromSeed(std::span<const uint8_t> seed) {
  if (seed.size() != 32) return Fail(BadKey("Ed25519 seed must be 32 bytes"));
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
  if (!k) return Fail(BadKey("invalid Ed25519 private key"));
  Pkey owned = MakePkey(k);
  uint8_t pub[32];
  size_t len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(k, pub, &len) != 1 || len != 32) {
    return Fail(BadKey("invalid Ed25519 private key"));
  }
  auto pk = PublicKey::FromData(KeyType::kEd25519, pub);
  if (!pk) return Fail(pk.error());
  auto rep = std::make_shared<Rep>(KeyType::kEd25519, *pk);
  rep->pkey = std::move(owned);
  rep->secret.assign(seed.begin(), seed.end());
  return PrivateKey(std::move(rep));
}

// The check refuses zero and values not below the curve order, besides a wrong length.
Expected<PrivateKey> PrivateKey::Secp256k1FromScalar(std::span<const uint8_t> scalar) {
  if (scalar.size() != 32 || secp256k1_ec_seckey_verify(Secp(), scalar.data()) != 1) {
    return Fail(BadKey("invalid secp256k1 private key"));
  }
  // This Rep is filled without FromData, so it has to store the same compressed form, or the key
  // would not equal itself read back from bytes.
  auto prep = std::make_shared<PublicKey::Rep>();
  prep->type = KeyType::kSecp256k1;
  if (secp256k1_ec_pubkey_create(Secp(), &prep->secp, scalar.data()) != 1) {
    return Fail(BadKey("invalid secp256k1 private key"));
  }
  prep->data.resize(33);
  size_t len = 33;
  secp256k1_ec_pubkey_serialize(Secp(), prep->data.data(), &len, &prep->secp,
                                SECP256K1_EC_COMPRESSED);
  auto rep = std::make_shared<Rep>(KeyType::kSecp256k1, PublicKey(std::move(prep)));
  rep->secret.assign(scalar.begin(), scalar.end());
  return PrivateKey(std::move(rep));
}

Expected<PrivateKey> PrivateKey::Generate(KeyType type, int rsa_bits) {
  switch (type) {
    case KeyType::kRsa: {
      // Checked before the slow generation and before the cast, where a negative size would become
      // a huge one.
      if (rsa_bits < kMinRsaBits || rsa_bits > kMaxRsaBits) {
        return Fail(Error::OfKind(kErrRsaKeySize,
                                  fmt::format("crypto: cannot make an RSA key of {} bits", rsa_bits)));
      }
      EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(rsa_bits));
      if (!k) return Fail("crypto: RSA key generation failed");
      auto rep = RsaRep(MakePkey(k));
      if (!rep) return Fail(rep.error());
      return PrivateKey(std::move(*rep));
    }
    case KeyType::kEd25519:
    case KeyType::kSecp256k1: {
      uint8_t secret[32];
      // A random scalar may be zero or not below the curve order and then has to be drawn again.
      // That is so rare that 64 tries do not run out in practice; the cap only bounds the loop.
      // Any 32 bytes make an Ed25519 seed.
      for (int tries = 0; tries < 64; tries++) {
        if (RAND_bytes(secret, sizeof secret) != 1) break;
        auto k = type == KeyType::kEd25519 ? Ed25519FromSeed(secret) : Secp256k1FromScalar(secret);
        if (k) {
          // k holds its own copy, so the stack buffer is wiped on success as on failure.
          OPENSSL_cleanse(secret, sizeof secret);
          return k;
        }
      }
      OPENSSL_cleanse(secret, sizeof secret);
      return Fail("crypto: key generation failed");
    }
    default:
      return Fail(Unsupported(static_cast<uint64_t>(type)));
  }
}

Expected<PrivateKey> PrivateKey::Unmarshal(std::span<const uint8_t> protobuf) {
  auto c = DecodeKeyContainer(protobuf, "PrivateKey");
  if (!c) return Fail(c.error());
  switch (c->type) {
    case 0: {
      const unsigned char* p = c->data.data();
      EVP_PKEY* raw = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(c->data.size()));
      if (!raw) return Fail(BadKey("invalid RSA private key"));
      Pkey k = MakePkey(raw);
      // p stands past the parsed DER, so this refuses trailing bytes.
      if (p != c->data.data() + c->data.size()) return Fail(BadKey("invalid RSA private key"));
      auto rep = RsaRep(std::move(k));
      if (!rep) return Fail(rep.error());
      return PrivateKey(std::move(*rep));
    }
    case 1: {
      auto d = c->data;
      // seed ‖ public, or the legacy seed ‖ public ‖ public.
      if (d.size() == 96) {
        // 96 bytes are three parts of 32; bytes 32 to 63 must equal bytes 64 to 95.
        if (!std::equal(d.begin() + 32, d.begin() + 64, d.begin() + 64)) {
          return Fail(BadKey("Ed25519 private key holds two different public keys"));
        }
      } else if (d.size() != 64) {
        return Fail(BadKey("Ed25519 private key must be 64 bytes"));
      }
      return Ed25519FromParts(d.subspan(0, 32), d.subspan(32, 32));
    }
    case 2:
      return Secp256k1FromScalar(c->data);
    default:
      return Fail(Unsupported(c->type));
  }
}

namespace {

// claimed_pub must hold at least 32 bytes, as the comparison runs over the derived key's length.
Expected<PrivateKey> Ed25519FromParts(std::span<const uint8_t> seed,
                                      std::span<const uint8_t> claimed_pub) {
  auto k = PrivateKey::Ed25519FromSeed(seed);
  if (!k) return k;
  const auto& pub = k->public_key().data();
  // A public half that does not belong to the seed would make signatures that fail under the
  // key the file claims.
  if (!std::equal(pub.begin(), pub.end(), claimed_pub.begin())) {
    return Fail(BadKey("Ed25519 private key does not match its public key"));
  }
  return k;
}

}  // namespace

// Data is DER for RSA, seed and public key (32 + 32 = 64 bytes) for Ed25519, and the bare 32-byte
// scalar for secp256k1. An Ed25519 key read from the 96-byte form is therefore written back as 64.
std::vector<uint8_t> PrivateKey::Marshal() const {
  std::vector<uint8_t> data;
  switch (rep_->type) {
    case KeyType::kRsa:
      data = DerOf(i2d_PrivateKey, rep_->pkey.get());
      break;
    case KeyType::kEd25519:
      data = rep_->secret;
      data.insert(data.end(), rep_->pub.data().begin(), rep_->pub.data().end());
      break;
    default:
      data = rep_->secret;
  }
  auto out = EncodeKeyContainer(static_cast<uint64_t>(rep_->type), data);
  // This wipes the local copy; the returned bytes hold the private key too and are the caller's to
  // protect.
  OPENSSL_cleanse(data.data(), data.size());
  return out;
}

// Pairs with PublicKey::Verify: RSA signs the SHA-256 of the message, Ed25519 gives 64 raw bytes
// and secp256k1 gives DER.
Expected<std::vector<uint8_t>> PrivateKey::Sign(std::span<const uint8_t> msg) const {
  switch (rep_->type) {
    case KeyType::kRsa:
      return EvpSign(rep_->pkey.get(), EVP_sha256(), msg);
    case KeyType::kEd25519:
      return EvpSign(rep_->pkey.get(), nullptr, msg);
    case KeyType::kSecp256k1: {
      auto h = Sha256(msg);
      secp256k1_ecdsa_signature s;
      // RFC 6979 nonces; libsecp256k1 always produces the low-S form.
      if (secp256k1_ecdsa_sign(Secp(), &s, h.data(), rep_->secret.data(), nullptr, nullptr) != 1) {
        return Fail("crypto: signing failed");
      }
      // 72 is the most DER can need: 2 bytes of sequence header and two integers of 2 + 33 bytes,
      // the 33rd being a zero in front of a set top bit. The call then sets the real length.
      std::vector<uint8_t> der(72);
      size_t len = der.size();
      secp256k1_ecdsa_signature_serialize_der(Secp(), der.data(), &len, &s);
      der.resize(len);
      return der;
    }
    default:
      return Fail(Unsupported(static_cast<uint64_t>(rep_->type)));
  }
}

}  // namespace corvex::libp2p::crypto
