/*
 * Encrypts to a curve public key and decrypts with the private one. Encrypt makes a one-time key
 * pair, DeriveKeys turns its agreement with the receiver's key into an AES key and a MAC key, and
 * the message is the one-time public point, the IV, the ciphertext and the HMAC tag, in that
 * order. Decrypt cuts these apart by length, derives the same keys from its private key and the
 * point, and checks the tag before decrypting. Both sides must use the same parameter set, s1 and
 * s2, none of which the message carries.
 */
#include "chain/crypto/ecies/ecies.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "chain/crypto/cipher/aes_ctr.h"

namespace corvex::crypto::ecies {

const Error ErrImport("ecies: failed to import key");
const Error ErrInvalidCurve("ecies: invalid elliptic curve");
const Error ErrInvalidParams("ecies: invalid ECIES parameters");
const Error ErrInvalidPublicKey("ecies: invalid public key");
const Error ErrSharedKeyIsPointAtInfinity("ecies: shared key is point at infinity");
const Error ErrSharedKeyTooBig("ecies: shared key params are too big");
const Error ErrKeyDataTooLong("ecies: can't supply requested key data");
const Error ErrSharedTooLong("ecies: shared secret is too long");
const Error ErrInvalidMessage("ecies: invalid message");
const Error ErrUnsupportedECDHAlgorithm("ecies: unsupported ECDH algorithm");
const Error ErrUnsupportedECIESParameters("ecies: unsupported ECIES parameters");

// After the hash come the block size, which is also the IV length, and the AES key length. This
// set therefore derives twice 16, or 32, bytes per message.
const ECIESParams ECIES_AES128_SHA256{"ECIES_AES128_SHA256", HashAlgo::kSHA256, 16, 16};
const ECIESParams ECIES_AES256_SHA384{"ECIES_AES256_SHA384", HashAlgo::kSHA384, 16, 32};
const ECIESParams ECIES_AES256_SHA512{"ECIES_AES256_SHA512", HashAlgo::kSHA512, 16, 32};

using secp256k1::FromBigEndian;
using secp256k1::ReadBits;
using secp256k1::SecureZero;
using Buf = std::vector<uint8_t>;

namespace {

const EVP_MD* Md(HashAlgo h) {
  switch (h) {
    case HashAlgo::kSHA256:
      return EVP_sha256();
    case HashAlgo::kSHA384:
      return EVP_sha384();
    case HashAlgo::kSHA512:
      return EVP_sha512();
  }
  return EVP_sha256();
}

// Wipes a key buffer when it goes out of scope, on every path.
struct Wiped {
  Buf b;
  ~Wiped() { SecureZero(b); }
};

Buf Digest(HashAlgo h, std::span<const uint8_t> data) {
  Buf out(EVP_MD_get_size(Md(h)));
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, Md(h), nullptr);
  return out;
}

Buf Hmac(HashAlgo h, std::span<const uint8_t> key, std::span<const uint8_t> a,
         std::span<const uint8_t> b) {
  Buf out(EVP_MD_get_size(Md(h)));
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr),
                                                        EVP_MAC_free);
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()),
                                                                EVP_MAC_CTX_free);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(EVP_MD_get0_name(Md(h))), 0),
      OSSL_PARAM_construct_end()};
  size_t len = 0;
  EVP_MAC_init(ctx.get(), key.data(), key.size(), params);
  EVP_MAC_update(ctx.get(), a.data(), a.size());
  EVP_MAC_update(ctx.get(), b.data(), b.size());
  EVP_MAC_final(ctx.get(), out.data(), &len, out.size());
  return out;
}

// A set given with the key wins over the curve's usual one; null means that neither is known.
const ECIESParams* ParamsOf(const PublicKey& pub) {
  if (pub.Params) return pub.Params;
  return pub.curve ? ParamsFromCurve(*pub.curve) : nullptr;
}

// z, then Ke and Km, from the agreement of prv and pub under the set.
Status DeriveKeys(const ECIESParams& params, const PrivateKey& prv, const PublicKey& pub,
                  std::span<const uint8_t> s1, Buf& ke, Buf& km) {
  auto z = GenerateShared(prv, pub, params.KeyLen, params.KeyLen);
  if (!z) return Fail(z.error());
  Wiped zw{std::move(*z)};
  auto k = ConcatKDF(params.hashAlgo, zw.b, s1, 2 * params.KeyLen);
  if (!k) return Fail(k.error());
  Wiped kw{std::move(*k)};
  // The first half is the AES key as it stands; the second half is hashed into the MAC key. With
  // KeyLen 16 and SHA-256, bytes 0 to 15 are ke and the hash of bytes 16 to 31 is the 32-byte km.
  ke.assign(kw.b.begin(), kw.b.begin() + params.KeyLen);
  km = Digest(params.hashAlgo, std::span(kw.b).subspan(params.KeyLen));
  return {};
}

}  // namespace

const ECIESParams* ParamsFromCurve(const Curve& curve) {
  if (&curve == &Secp256k1() || &curve == &P256()) return &ECIES_AES128_SHA256;
  if (&curve == &P384()) return &ECIES_AES256_SHA384;
  if (&curve == &P521()) return &ECIES_AES256_SHA512;
  return nullptr;
}

Expected<PrivateKey> GenerateKey(RandomSource& rand, const Curve& curve,
                                 const ECIESParams* params) {
  auto d = secp256k1::RandFieldElement(rand, curve.N(), curve.ByteLen());
  if (!d) return Fail(d.error());
  auto p = curve.ScalarBaseMult(d->bytes());
  if (!p) return Fail("ecies: key generation failed");
  PrivateKey prv;
  prv.pub = PublicKey{p->x, p->y, &curve, params ? params : ParamsFromCurve(curve)};
  prv.D = *d;
  return prv;
}

Expected<Buf> GenerateShared(const PrivateKey& prv, const PublicKey& pub, size_t skLen,
                             size_t macLen) {
  if (!prv.pub.curve || prv.pub.curve != pub.curve) return Fail(ErrInvalidCurve);
  const Curve& curve = *pub.curve;
  if (skLen + macLen > static_cast<size_t>(curve.ByteLen())) return Fail(ErrSharedKeyTooBig);
  // D right-aligned in the curve's byte length, as the multiplication takes it.
  Wiped d{Buf(curve.ByteLen())};
  // When D is shorter than the buffer the front stays zero: 32 bytes in a buffer of 48 start at
  // offset 16. When it is longer, its last bytes are kept.
  auto src = prv.D.bytes().last(std::min(prv.D.size(), d.b.size()));
  std::copy(src.begin(), src.end(), d.b.end() - src.size());
  auto product = curve.ScalarMult(Point{pub.X, pub.Y}, d.b);
  if (!product) return Fail(ErrSharedKeyIsPointAtInfinity);
  // Bits rounded up to whole bytes: 249 bits give 32. A smaller x does not shorten the result,
  // since out has its full length either way.
  size_t xlen = (mpz_sizeinbase(product->x.get_mpz_t(), 2) + 7) / 8;
  // Never hand out short or truncated key material.
  if (xlen > skLen + macLen) return Fail(ErrSharedKeyTooBig);
  Buf out(skLen + macLen);
  ReadBits(product->x, out);
  return out;
}

Expected<Buf> ConcatKDF(HashAlgo hash, std::span<const uint8_t> z, std::span<const uint8_t> s1,
                        size_t kdLen) {
  const EVP_MD* md = Md(hash);
  size_t block = EVP_MD_get_block_size(md);
  // Counts in hash blocks, not digests. For 32 bytes with SHA-256, whose block is 64, (32 + 7) /
  // 64 + 1 is one pass.
  uint64_t passes = (kdLen + 7) / block + 1;
  if (passes > std::numeric_limits<uint32_t>::max()) return Fail(ErrKeyDataTooLong);
  Buf out;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Each pass hashes the counter as four big-endian bytes, then z, then s1. Numbering starts at 1;
  // both sides must agree on it and on this order, or their keys differ.
  for (uint32_t counter = 1; counter <= passes; counter++) {
    uint8_t c[4] = {uint8_t(counter >> 24), uint8_t(counter >> 16), uint8_t(counter >> 8),
                    uint8_t(counter)};
    uint8_t d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestInit_ex(ctx.get(), md, nullptr);
    EVP_DigestUpdate(ctx.get(), c, 4);
    EVP_DigestUpdate(ctx.get(), z.data(), z.size());
    EVP_DigestUpdate(ctx.get(), s1.data(), s1.size());
    EVP_DigestFinal_ex(ctx.get(), d, &n);
    out.insert(out.end(), d, d + n);
    OPENSSL_cleanse(d, sizeof d);
  }
  // A pass yields one digest, so the count can fall short: 40 bytes with SHA-256 also make one
  // pass, which gives 32, and the request fails instead of returning too little.
  if (out.size() < kdLen) {
    SecureZero(out);
    return Fail(ErrKeyDataTooLong);
  }
  out.resize(kdLen);
  return out;
}

Expected<Buf> Encrypt(RandomSource& rand, const PublicKey& pub, std::span<const uint8_t> m,
                      std::span<const uint8_t> s1, std::span<const uint8_t> s2) {
  const ECIESParams* params = ParamsOf(pub);
  if (!params || !pub.curve) return Fail(ErrUnsupportedECIESParameters);
  auto r = GenerateKey(rand, *pub.curve, params);
  if (!r) return Fail(r.error());
  Wiped ke, km;
  if (auto st = DeriveKeys(*params, *r, pub, s1, ke.b, km.b); !st) return Fail(st.error());
  Buf em(params->BlockSize);
  if (auto st = rand.Read(em); !st) return Fail(st.error());
  auto ct = AesCtrXor(ke.b, em, m);
  if (!ct) return Fail(ct.error());
  // An empty m gives an empty result with no point, IV or tag, and Decrypt answers
  // ErrInvalidMessage to that.
  if (m.empty()) return Buf{};
  em.insert(em.end(), ct->begin(), ct->end());
  Buf tag = Hmac(params->hashAlgo, km.b, em, s2);
  size_t len = pub.curve->ByteLen();
  Buf out(1 + 2 * len);
  // Marks an uncompressed point; both coordinates follow at full width so that Decrypt can find
  // them by length. With secp256k1 and 100 bytes of m the total is 65 + 16 + 100 + 32 = 213.
  out[0] = 4;
  ReadBits(r->pub.X, std::span(out).subspan(1, len));
  ReadBits(r->pub.Y, std::span(out).subspan(1 + len, len));
  out.insert(out.end(), em.begin(), em.end());
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

Expected<Buf> Decrypt(const PrivateKey& prv, std::span<const uint8_t> c,
                      std::span<const uint8_t> s1, std::span<const uint8_t> s2) {
  if (c.empty()) return Fail(ErrInvalidMessage);
  const ECIESParams* params = ParamsOf(prv.pub);
  if (!params || !prv.pub.curve) return Fail(ErrUnsupportedECIESParameters);
  // The compressed prefixes 2 and 3 pass here and are refused after the length test, so a short
  // message with one is ErrInvalidMessage and a long one ErrInvalidPublicKey.
  if (c[0] != 2 && c[0] != 3 && c[0] != 4) return Fail(ErrInvalidPublicKey);
  const Curve& curve = *prv.pub.curve;
  size_t len = curve.ByteLen();
  size_t rLen = 1 + 2 * len;
  size_t hLen = EVP_MD_get_size(Md(params->hashAlgo));
  // Keeps the cuts below in bounds. The least for secp256k1 is 65 + 16 + 32 = 113 bytes.
  if (c.size() < rLen + params->BlockSize + hLen) return Fail(ErrInvalidMessage);
  if (c[0] != 4) return Fail(ErrInvalidPublicKey);
  PublicKey r{FromBigEndian(c.subspan(1, len)), FromBigEndian(c.subspan(1 + len, len)), &curve,
              params};
  // The point comes from the message, so it is checked before the private key is multiplied with
  // it.
  if (r.X >= curve.P() || r.Y >= curve.P() || !curve.IsOnCurve(r.X, r.Y)) {
    return Fail(ErrInvalidPublicKey);
  }
  Wiped ke, km;
  if (auto st = DeriveKeys(*params, prv, r, s1, ke.b, km.b); !st) return Fail(st.error());
  auto em = c.subspan(rLen, c.size() - rLen - hLen);
  Buf tag = Hmac(params->hashAlgo, km.b, em, s2);
  // The comparison takes the same time wherever the first difference lies, and nothing is
  // decrypted until the tag matches.
  if (CRYPTO_memcmp(tag.data(), c.data() + c.size() - hLen, hLen) != 0) {
    return Fail(ErrInvalidMessage);
  }
  return AesCtrXor(ke.b, em.first(params->BlockSize), em.subspan(params->BlockSize));
}

Expected<PrivateKey> ImportECDSA(std::span<const uint8_t> secret32) {
  if (secret32.size() != 32) return Fail(ErrImport);
  // A secret for which no public point comes back is refused, so a key returned here has both
  // halves.
  auto p = Secp256k1().ScalarBaseMult(secret32);
  if (!p) return Fail(ErrImport);
  PrivateKey prv;
  prv.pub = PublicKey{p->x, p->y, &Secp256k1(), &ECIES_AES128_SHA256};
  prv.D = secp256k1::SecretScalar(secret32);
  return prv;
}

Expected<PublicKey> ImportECDSAPublic(std::span<const uint8_t> pub65) {
  auto p = secp256k1::S256().Unmarshal(pub65);
  // Parsing alone is not relied on: the coordinates must also be below P and on the curve before
  // they become a key.
  if (!p || p->x >= Secp256k1().P() || p->y >= Secp256k1().P() ||
      !Secp256k1().IsOnCurve(p->x, p->y)) {
    return Fail(ErrImport);
  }
  return PublicKey{p->x, p->y, &Secp256k1(), &ECIES_AES128_SHA256};
}

}  // namespace corvex::crypto::ecies
