/*
 * Turns raw bytes into secp256k1 keys and signatures and back, signs and recovers over 32-byte
 * digests, and derives account and contract addresses. The class methods are thin layers over the
 * free functions, and verification works by recovery: the signer's key is computed from the
 * signature and then compared, as a key or as an address. Transaction signatures take their own
 * path, where the 65 bytes are split, the chain id is taken out of v, and the ranges are checked
 * before recovery. Private scalars stay in byte arrays, never in big integers. The shared state is
 * a few constants and a logger entry.
 */
#include "chain/crypto/keys/keys.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "chain/common/hexutil.h"
#include "chain/crypto/keys/keccak.h"
#include "chain/log/logger.h"

namespace corvex::crypto {

// UnmarshalPubkey returns this one error for a bad encoding, a coordinate out of range and a point
// off the curve, so callers cannot tell the three apart.
const Error errInvalidPubkey("invalid secp256k1 public key");

namespace {

using secp256k1::FromBigEndian;
using secp256k1::ReadBits;
using secp256k1::SecretScalar;
using secp256k1::SecureZero;

// Built on the first call rather than at program start, so it does not depend on the order in
// which global objects are set up.
const log::Entry& Logger() {
  static const log::Entry entry = log::Standard().WithField("prefix", "crypto");
  return entry;
}

// N is odd, so the division rounds down to (N-1)/2, the largest s that the low-s rule still
// accepts.
const mpz_class& HalfN() {
  static const mpz_class half = secp256k1::S256().N / 2;
  return half;
}

// The key of a 32-byte scalar, or null when the curve refuses it (zero, not below N).
std::shared_ptr<const EcdsaPrivateKey> KeyFromScalar(const SecretScalar& d) {
  auto p = S256().ScalarBaseMult(d.bytes());
  if (!p) return nullptr;
  auto key = std::make_shared<EcdsaPrivateKey>();
  key->D = d;
  key->pub.X = p->x;
  key->pub.Y = p->y;
  return key;
}

// a >= b for two 32-byte big-endian numbers, in time that does not depend on their bytes.
bool GreaterOrEqual32(std::span<const uint8_t, 32> a, std::span<const uint8_t, 32> b) {
  // gt records that a was larger at the first byte where the two differ; eq stays 1 while all
  // bytes so far match. For x = 5, y = 3 the unsigned y - x wraps to 0xfffffffe and bit 8 is set;
  // for x = 3, y = 5 it is 2 and bit 8 is clear. gt must be updated before eq, because eq drops to
  // 0 at the very byte that decides. There is no early exit, as that would reveal how many leading
  // bytes match.
  unsigned gt = 0, eq = 1;
  for (size_t i = 0; i < 32; i++) {
    unsigned x = a[i], y = b[i];
    gt |= eq & ((y - x) >> 8) & 1;  // x > y: y - x wraps
    eq &= ((x ^ y) - 1) >> 8 & 1;   // x == y: 0 - 1 wraps
  }
  return (gt | eq) != 0;
}

// N as 32 big-endian bytes, so that a secret can be compared with it byte by byte.
const std::array<uint8_t, 32>& NBytes() {
  static const std::array<uint8_t, 32> n = [] {
    std::array<uint8_t, 32> b{};
    ReadBits(S256().N, b);
    return b;
  }();
  return n;
}

}  // namespace

const secp256k1::BitCurve& S256() { return secp256k1::S256(); }

// An empty private key gives an empty public key. Otherwise the result keeps the whole private key
// object alive, secret included, for as long as the public key exists.
crypto::PublicKey PrivateKey::PublicKey() const {
  if (!privKey_) return crypto::PublicKey();
  // Shares the key object: the public half lives inside the private key.
  return crypto::PublicKey(std::shared_ptr<const EcdsaPublicKey>(privKey_, &privKey_->pub));
}

common::Bytes PrivateKey::ToBytes() const { return common::Bytes(FromECDSA(privKey_.get())); }

// Takes the message itself, not its digest: a caller that passes a hash gets a signature over the
// hash of that hash.
Expected<Signature> PrivateKey::Sign(std::span<const uint8_t> msg) const {
  // Signing with no key is refused rather than left undefined.
  if (!privKey_) return Fail(secp256k1::ErrInvalidKey);
  common::Hash h = Keccak256(msg);
  auto sig = crypto::Sign(h, *privKey_);
  if (!sig) return Fail(sig.error());
  return Signature(std::move(*sig));
}

// A missing key object and a missing coordinate both count as empty, so code behind this check may
// read X and Y.
bool PublicKey::IsEmpty() const { return !pubKey_ || !pubKey_->X || !pubKey_->Y; }

common::Bytes PublicKey::ToBytes() const { return common::Bytes(FromECDSAPub(pubKey_.get())); }

// The check is needed because PubkeyToAddress cuts the prefix byte off the encoded key, and an
// empty key encodes to no bytes at all. The result is then the zero address, not an error.
common::Address PublicKey::Address() const {
  if (IsEmpty()) return common::Address{};
  return PubkeyToAddress(*pubKey_);
}

// Recovers the key from the signature and compares the encoded forms, so the recovery byte has to
// be right as well as r and s. A failed recovery counts as false and its error is dropped.
bool PublicKey::VerifySignature(std::span<const uint8_t> msg, const Signature& sig) const {
  if (sig.IsEmpty() || IsEmpty()) return false;
  common::Hash h = Keccak256(msg);
  auto pub = secp256k1::RecoverPubkey(h, sig.ToBytes());
  if (!pub) return false;
  return *pub == FromECDSAPub(pubKey_.get());
}

Status PublicKey::EncodeRLP(rlp::Writer& w) const {
  std::vector<uint8_t> b = FromECDSAPub(pubKey_.get());
  return rlp::Encode(w, b);
}

Status PublicKey::DecodeRLP(rlp::Stream& s) {
  auto b = s.Bytes();
  if (!b) return Fail(b.error());
  // EncodeRLP writes an empty key as an empty string, so this is no error. It returns before
  // pubKey_ is assigned, and a fresh object stays empty.
  if (b->empty()) return {};
  auto k = UnmarshalPubkey(*b);
  if (!k) return Fail(k.error());
  // Assigned only after parsing succeeded, so a bad encoding leaves the old key in place.
  pubKey_ = std::make_shared<const EcdsaPublicKey>(std::move(*k));
  return {};
}

Status Signature::EncodeRLP(rlp::Writer& w) const { return rlp::Encode(w, data_); }

// Accepts a byte string of any length; the 65-byte rule is applied later, in DecodeSignature.
Status Signature::DecodeRLP(rlp::Stream& s) {
  auto b = s.Bytes();
  if (!b) return Fail(b.error());
  data_ = std::move(*b);
  return {};
}

// The message is hashed here, so it must be the same bytes that PrivateKey::Sign was given. The
// recovered key passes through UnmarshalPubkey, which checks the point before an address is made
// from it.
Expected<common::Address> Signature::RecoverSignerAddress(std::span<const uint8_t> msg) const {
  common::Hash h = Keccak256(msg);
  auto pub = secp256k1::RecoverPubkey(h, data_);
  if (!pub) return Fail(pub.error());
  auto key = UnmarshalPubkey(*pub);
  if (!key) return Fail(key.error());
  return PubkeyToAddress(*key);
}

bool Signature::Verify(std::span<const uint8_t> msg, const common::Address& addr) const {
  if (data_.empty()) return false;
  auto got = RecoverSignerAddress(msg);
  return got && *got == addr;
}

std::string Signature::MarshalJSON() const {
  return "\"" + common::hexutil::Bytes(data_).MarshalText() + "\"";
}

Status Signature::UnmarshalJSON(std::string_view json) {
  common::hexutil::Bytes b;
  // Parses into a local value first, so malformed JSON leaves data_ as it was.
  if (auto st = b.UnmarshalJSON(json); !st) return st;
  data_.assign(b.begin(), b.end());
  return {};
}

Expected<std::pair<PrivateKey, PublicKey>> GenerateKeyPair() {
  auto d = secp256k1::RandFieldElement(SystemRandom(), S256().N, 32);
  if (!d) return Fail(d.error());
  auto key = KeyFromScalar(*d);
  if (!key) return Fail(secp256k1::ErrInvalidKey);
  PrivateKey prv(key);
  // Both halves of the pair share one key object, so the secret lives until the last of them is
  // gone.
  return std::make_pair(prv, prv.PublicKey());
}

namespace {

// Shared by the strict and the unsafe entry points. Strict input must be exactly 32 bytes;
// otherwise shorter input is read as a number with leading zeros. The outcome is gathered in one
// variable instead of returned early, so that the wipe at the end runs whichever check fails.
Expected<PrivateKey> ParsePrivateKey(std::span<const uint8_t> b, bool strict) {
  if (strict && b.size() * 8 != 256) return Fail("invalid length, need 256 bits");
  // The checks read the bytes as the number D without making one: no big integer ever
  // holds the secret, and the comparisons take the same time whatever the bytes.
  std::array<uint8_t, 32> d{};
  uint8_t high = 0;  // the bytes in front of the last 32, all zero for D < 2^256
  size_t cut = b.size() > 32 ? b.size() - 32 : 0;
  for (size_t i = 0; i < cut; i++) high |= b[i];
  // Right-aligns the number. Two bytes 01 02 land in d[30] and d[31] and mean 258; of 34 bytes the
  // first two only go into high and the other 32 fill d.
  std::copy(b.begin() + cut, b.end(), d.end() - (b.size() - cut));
  uint8_t any = 0;
  for (uint8_t x : d) any |= x;
  bool over = high != 0 || GreaterOrEqual32(d, NBytes());
  bool zero = any == 0;
  // Stays in force in two cases: a value in range that is written with more than 32 bytes, such as
  // 33 bytes with a leading zero, and a scalar the curve refuses.
  Expected<PrivateKey> out = Fail("invalid private key");
  if (over) {
    out = Fail("invalid private key, >=N");
  } else if (zero) {
    out = Fail("invalid private key, zero or negative");
  } else if (b.size() <= 32) {
    // More than 32 bytes (unsafe form only) is refused rather than multiplied: the curve
    // ends the process on a scalar that long.
    if (auto key = KeyFromScalar(SecretScalar(d))) out = PrivateKey(key);
  }
  SecureZero(d);
  return out;
}

}  // namespace

Expected<PrivateKey> PrivateKeyFromBytes(std::span<const uint8_t> b) {
  return ParsePrivateKey(b, true);
}

// Drops the reason for a failure and gives an empty key instead, so the caller has to test for
// that. Empty input reads as zero and ends the same way.
PrivateKey PrivateKeyFromBytesUnsafe(std::span<const uint8_t> b) {
  return ParsePrivateKey(b, false).value_or(PrivateKey());
}

std::pair<PublicKey, Status> PublicKeyFromBytes(std::span<const uint8_t> b) {
  auto k = UnmarshalPubkey(b);
  if (!k) return {PublicKey(), Fail(k.error())};
  return {PublicKey(std::make_shared<const EcdsaPublicKey>(std::move(*k))), Status{}};
}

// Wraps the coordinates as given. PublicKeyFromBytes checks the point against the curve, this does
// not, so the caller must already hold a valid one.
PublicKey ECDSAToPubKey(EcdsaPublicKey k) {
  return PublicKey(std::make_shared<const EcdsaPublicKey>(std::move(k)));
}

Expected<std::vector<uint8_t>> Sign(std::span<const uint8_t> hash, const EcdsaPrivateKey& key) {
  if (hash.size() != 32) {
    return Fail(fmt::format("hash is required to be exactly 32 bytes ({})", hash.size()));
  }
  if (key.D.size() == 32) return secp256k1::Sign(hash, key.D.bytes());
  // A key built by hand with a shorter scalar: pad a copy, wiped also when signing fails.
  std::array<uint8_t, 32> d{};
  // A 31-byte scalar is copied to d[1] through d[31] and d[0] stays zero, which keeps its value.
  auto src = key.D.bytes().last(std::min<size_t>(key.D.size(), 32));
  std::copy(src.begin(), src.end(), d.end() - src.size());
  auto sig = secp256k1::Sign(hash, d);
  SecureZero(d);
  return sig;
}

Expected<std::vector<uint8_t>> Ecrecover(std::span<const uint8_t> hash,
                                         std::span<const uint8_t> sig) {
  return secp256k1::RecoverPubkey(hash, sig);
}

// v is the bare recovery id, 0 or 1, so a caller holding 27 or 28 must subtract 27 first. r and s
// must lie in 1 to N-1. With homestead set, s is also held to the lower half, because s and N - s
// would otherwise both be valid for one message.
bool ValidateSignatureValues(uint8_t v, const mpz_class& r, const mpz_class& s, bool homestead) {
  const mpz_class& n = S256().N;
  if (r < 1 || s < 1) return false;
  if (homestead && s > HalfN()) return false;
  return r < n && s < n && (v == 0 || v == 1);
}

// Returns 32 bytes for any key, padding a short scalar with zeros in front, and nothing for null.
std::vector<uint8_t> FromECDSA(const EcdsaPrivateKey* key) {
  if (!key) return {};
  std::vector<uint8_t> out(32);
  auto src = key->D.bytes().last(std::min<size_t>(key->D.size(), 32));
  std::copy(src.begin(), src.end(), out.end() - src.size());
  return out;
}

std::vector<uint8_t> FromECDSAPub(const EcdsaPublicKey* key) {
  if (!key || !key->X || !key->Y) return {};
  return S256().Marshal(*key->X, *key->Y);
}

Expected<EcdsaPublicKey> UnmarshalPubkey(std::span<const uint8_t> b) {
  auto p = S256().Unmarshal(b);
  // The curve equation is taken modulo P, so x and x + P would both satisfy it. The range checks
  // keep each point to a single encoding.
  if (!p || p->x >= S256().P || p->y >= S256().P || !S256().IsOnCurve(p->x, p->y)) {
    return Fail(errInvalidPubkey);
  }
  return EcdsaPublicKey{p->x, p->y};
}

// Hashes the 64 bytes of X and Y without the 0x04 prefix and keeps the last 20 of the 32 digest
// bytes. Both coordinates must be present.
common::Address PubkeyToAddress(const EcdsaPublicKey& key) {
  auto pub = FromECDSAPub(&key);
  common::Hash h = Keccak256(std::span(pub).subspan(1));
  return common::BytesToAddress(std::span(h).subspan(12));
}

namespace {
// The RLP list that is hashed for a new contract's address. The order of the fields is part of the
// format: swapping them would change every address derived from it.
struct CreateInput {
  common::Address Addr;
  uint64_t Nonce;
};
CORVEX_RLP_RECORD(CreateInput, "crypto.createInput", Addr, Nonce);
}  // namespace

common::Address CreateAddress(const common::Address& addr, uint64_t nonce) {
  auto enc = rlp::EncodeToBytes(CreateInput{addr, nonce});  // cannot fail for these types
  common::Hash h = Keccak256(*enc);
  return common::BytesToAddress(std::span(h).subspan(12));
}

common::Address CreateAddress2(const common::Address& addr, const common::Hash& salt,
                               std::span<const uint8_t> inithash) {
  // This leading byte keeps the input apart from that of CreateAddress, whose short RLP list can
  // never start with 0xff.
  const uint8_t ff[1] = {0xff};
  // inithash goes in as given, so it must already be the 32-byte hash of the init code. The input
  // is then 1 + 20 + 32 + 32 = 85 bytes.
  common::Hash h = Keccak256(std::span<const uint8_t>(ff), addr, salt, inithash);
  return common::BytesToAddress(std::span(h).subspan(12));
}

// Bytes 0 to 31 are r, 32 to 63 are s and byte 64 is v. Only the length is checked here; the
// ranges are left to RecoverPlain.
Expected<DecodedSignature> DecodeSignature(const Signature& sig) {
  const auto& b = sig.ToBytes();
  if (b.size() != 65) {
    return Fail(fmt::format("wrong size for signature: got {}, want 65", b.size()));
  }
  auto bytes = std::span(b);
  return DecodedSignature{FromBigEndian(bytes.first(32)), FromBigEndian(bytes.subspan(32, 32)),
                          mpz_class(b[64])};
}

// Reverses v = 2*id + 35 or 36: both 37 and 38 give id 1, as the division drops the remainder. 27
// and 28 carry no chain id and give 0.
mpz_class DeriveEthChainId(const mpz_class& v) {
  if (mpz_sizeinbase(v.get_mpz_t(), 2) <= 64) {
    // Must start at zero, because mpz_export writes nothing when v is 0.
    uint64_t u = 0;
    mpz_export(&u, nullptr, -1, sizeof u, 0, 0, v.get_mpz_t());
    if (u == 27 || u == 28) return 0;
    uint64_t id = (u - 35) / 2;  // wraps below 35, as unsigned 64-bit arithmetic does
    mpz_class out;
    mpz_import(out.get_mpz_t(), 1, -1, sizeof id, 0, 0, &id);
    return out;
  }
  mpz_class out = (v - 35) / 2;
  return out;
}

namespace {

// 0, 1, 27 and 28 are the values without a chain id. A v wider than 8 bits cannot be one of them.
bool IsProtectedV(const mpz_class& v) {
  if (mpz_sizeinbase(v.get_mpz_t(), 2) > 8) return true;
  return !(v == 0 || v == 1 || v == 27 || v == 28);
}

Expected<common::Address> RecoverPlain(const common::Hash& sighash, const mpz_class& r,
                                       const mpz_class& s, const mpz_class& vb) {
  static const Error kErrBadValues("invalid transaction v, r, s values");
  if (vb < 0 || mpz_sizeinbase(vb.get_mpz_t(), 2) > 8) return Fail(kErrBadValues);
  // 27 and 28 become 0 and 1. A plain 0 wraps to 229 and is then refused as a recovery id, so this
  // path does not accept signatures whose v is already 0 or 1.
  uint8_t v = static_cast<uint8_t>(vb.get_ui() - 27);  // taken as a byte, wrapping
  if (!ValidateSignatureValues(v, r, s, true)) return Fail(kErrBadValues);
  std::vector<uint8_t> sig(65);
  // The range check above guarantees that r and s fit in 32 bytes. Each is written at full width,
  // so small values keep their leading zeros.
  ReadBits(r, std::span(sig).first(32));
  ReadBits(s, std::span(sig).subspan(32, 32));
  sig[64] = v;
  auto pub = Ecrecover(sighash, sig);
  if (!pub) return Fail(pub.error());
  if (pub->empty() || (*pub)[0] != 4) return Fail("invalid public key");
  common::Hash h = Keccak256(std::span(*pub).subspan(1));
  return common::BytesToAddress(std::span(h).subspan(12));
}

}  // namespace

Expected<common::Address> HomesteadSignerSender(const Signature& sig, const common::Hash& sighash) {
  auto d = DecodeSignature(sig);
  if (!d) return Fail(d.error());
  mpz_class v = d->v;
  // For chain id 1, v = 37 becomes 37 - 2 - 8 = 27 and 38 becomes 28. With v = 29 the derived id
  // wraps to 2^63 - 3, the result is 27 - 2^64, and RecoverPlain refuses it as negative.
  if (IsProtectedV(v)) v = v - 2 * DeriveEthChainId(v) - 8;
  // The level is tested first so that the number-to-text conversions cost nothing when debug
  // logging is off.
  if (Logger().Enabled(log::Level::kDebug)) {
    Logger().Debugf("ethTx.DecodeSignature: r = {}, s = {}, v = {}", d->r.get_str(), d->s.get_str(),
                    d->v.get_str());
    Logger().Debugf("ethTx.DecodeSignature: vadj = {}", v.get_str());
  }
  return RecoverPlain(sighash, d->r, d->s, v);
}

Status ValidateEthSignature(const Signature& sig, const common::Address& sender,
                            const common::Hash& sighash) {
  auto got = HomesteadSignerSender(sig, sighash);
  if (!got) return Fail(got.error());
  if (Logger().Enabled(log::Level::kDebug)) {
    Logger().Debugf(
        "ethTx.ValidateEthSignature: recoveredSender = {}, sender = {}, signingHash = {}, "
        "signature = {}",
        got->Hex(), sender.Hex(), sighash.Hex(), common::Bytes(sig.ToBytes()).String());
  }
  // This comparison is the real check: a well-formed signature by some other key also recovers
  // without error, only to a different address.
  if (*got != sender) {
    return Fail(fmt::format("Recovered sender mismatch, recovered sender: {}, sender: {}",
                            got->Hex(), sender.Hex()));
  }
  return {};
}

}  // namespace corvex::crypto
