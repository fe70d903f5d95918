/*
 * Wraps BLS12-381 points and scalars for signing, verifying and aggregating, with signatures in G2
 * and public keys in G1. Each wrapper may be empty, and that state passes through without an
 * error: an empty key signs to an empty signature, an empty signature never verifies and empty
 * values add nothing to a sum. Byte and RLP forms use compressed points, with zero bytes for an
 * empty value. Weighted key sums start from the identity point, which is distinct from empty.
 */
#include "chain/crypto/bls/bls.h"

#include <fmt/format.h>

#include <mutex>

#include "platform/bls12381/encoding.h"
#include "platform/bls12381/signature.h"
#include "platform/error/fatal.h"
#include "platform/text/hex.h"

namespace corvex::crypto::bls {
namespace {

namespace b = bls12381;

// Lower-case hex without leading zeros ("0" for zero).
std::string ShortHex(std::span<const uint8_t> be) {
  std::string s = text::HexEncode(be);
  size_t nz = s.find_first_not_of('0');
  return nz == std::string::npos ? "0" : s.substr(nz);
}

std::string FpHex(const b::Fp& a) {
  std::array<uint8_t, 48> buf;
  a.ToBytes(buf);
  return ShortHex(buf);
}

std::mutex genkey_lock;

}  // namespace

common::Bytes Signature::ToBytes() const {
  if (!s_) return {};
  auto raw = b::CompressG2(*s_);
  return common::Bytes(raw.begin(), raw.end());
}

std::string Signature::String() const {
  if (!s_) return "";
  // The identity has no affine coordinates, so it is caught before ToAffine.
  if (s_->IsIdentity()) return "0";
  b::Fp2 x, y;
  s_->ToAffine(&x, &y);
  return "1 " + FpHex(x.c0) + " " + FpHex(x.c1) + " " + FpHex(y.c0) + " " + FpHex(y.c1);
}

void Signature::Aggregate(const Signature& other) {
  if (!other.s_) return;
  s_ = s_ ? *s_ + *other.s_ : *other.s_;
}

// Two empty signatures are not equal; both sides must hold a point.
bool Signature::Equals(const Signature& other) const { return s_ && other.s_ && *s_ == *other.s_; }

bool Signature::Verify(std::span<const uint8_t> msg, const PublicKey& pk) const {
  if (!s_ || !pk.point()) return false;
  return b::Verify(*pk.point(), msg, *s_);
}

bool Signature::PopVerify(const PublicKey& pk) const {
  if (!s_ || !pk.point()) return false;
  // The message is the key's own compressed form, exactly what PopProve signs; the two must change
  // together.
  common::Bytes form = pk.ToBytes();
  return b::Verify(*pk.point(), form, *s_);
}

Status Signature::EncodeRLP(rlp::Writer& w) const {
  return rlp::Encode(w, std::vector<uint8_t>(ToBytes()));
}

Status Signature::DecodeRLP(rlp::Stream& s) {
  auto b = s.Bytes();
  if (!b) return Fail(b.error());
  if (b->empty()) {
    s_.reset();
    return {};
  }
  // Decoded into a separate value first, so an error leaves the former signature in place.
  auto v = SignatureFromBytes(*b);
  if (!v) return Fail(v.error());
  *this = *v;
  return {};
}

Status PublicKey::EncodeRLP(rlp::Writer& w) const {
  return rlp::Encode(w, std::vector<uint8_t>(ToBytes()));
}

Status PublicKey::DecodeRLP(rlp::Stream& s) {
  auto b = s.Bytes();
  if (!b) return Fail(b.error());
  if (b->empty()) {
    p_.reset();
    return {};
  }
  auto v = PublicKeyFromBytes(*b);
  if (!v) return Fail(v.error());
  *this = *v;
  return {};
}

common::Bytes PublicKey::ToBytes() const {
  if (!p_) return {};
  auto raw = b::CompressG1(*p_);
  return common::Bytes(raw.begin(), raw.end());
}

std::string PublicKey::String() const {
  if (!p_) return "";
  if (p_->IsIdentity()) return "0";
  b::Fp x, y;
  p_->ToAffine(&x, &y);
  return "1 " + FpHex(x) + " " + FpHex(y);
}

void PublicKey::Aggregate(const PublicKey& other) {
  if (!other.p_) return;
  p_ = p_ ? *p_ + *other.p_ : *other.p_;
}

bool PublicKey::Equals(const PublicKey& other) const { return p_ && other.p_ && *p_ == *other.p_; }

SecretKey::~SecretKey() {
  if (f_) {
    // volatile keeps the compiler from dropping these writes as dead stores to an object about to
    // vanish.
    volatile uint64_t* w = f_->w.data();
    for (size_t i = 0; i < f_->w.size(); ++i) w[i] = 0;
  }
}

std::string SecretKey::String() const {
  if (!f_) return "";
  std::array<uint8_t, 32> buf;
  f_->ToBytes(buf);
  return ShortHex(buf);
}

bool SecretKey::Equals(const SecretKey& other) const { return f_ && other.f_ && *f_ == *other.f_; }

common::Bytes SecretKey::ToBytes() const {
  if (!f_) return {};
  std::array<uint8_t, 32> buf;
  f_->ToBytes(buf);
  return common::Bytes(buf.begin(), buf.end());
}

Signature SecretKey::Sign(std::span<const uint8_t> msg) const {
  if (!f_) return {};
  auto sig = b::Sign(*f_, msg);
  if (!sig) return {};
  return Signature(*sig);
}

PublicKey SecretKey::PublicKey() const {
  if (!f_) return {};
  // Inside SecretKey the plain name PublicKey means this method, so the type needs its namespace.
  return bls::PublicKey(b::PublicKeyOf(*f_));
}

Signature SecretKey::PopProve() const {
  if (!f_) return {};
  common::Bytes form = PublicKey().ToBytes();
  return Sign(form);
}

bool IsEmpty(const Signature* s) { return !s || s->IsEmpty(); }
bool IsEmpty(const PublicKey* p) { return !p || p->IsEmpty(); }
bool IsEmpty(const SecretKey* k) { return !k || k->IsEmpty(); }

Expected<Signature> SignatureFromBytes(std::span<const uint8_t> in) {
  if (in.size() >= b::kG2CompressedSize) {
    if (auto p = b::DecompressG2(in.first(b::kG2CompressedSize))) return Signature(*p);
  }
  return Fail("err blsSignatureDeserialize " + text::HexEncode(in));
}

Expected<PublicKey> PublicKeyFromBytes(std::span<const uint8_t> in) {
  if (in.size() >= b::kG1CompressedSize) {
    if (auto p = b::DecompressG1(in.first(b::kG1CompressedSize))) return PublicKey(*p);
  }
  return Fail("err blsPublicKeyDeserialize " + text::HexEncode(in));
}

Expected<SecretKey> GenKey(const ByteReader& source) {
  std::lock_guard<std::mutex> hold(genkey_lock);
  std::array<uint8_t, 32> buf{};
  auto n = source(buf);
  if (!n || *n < buf.size()) Fatal("err blsSecretKeySetByCSPRNG");
  b::Scalar k;
  // Bytes load little-endian: buf[0] fills the lowest bits of w[0], and buf[31] the highest of
  // w[3].
  for (size_t i = 0; i < 32; ++i) k.w[i / 8] |= (uint64_t)buf[i] << (8 * (i % 8));
  // Clearing the top bit leaves 255 bits, which may still reach the group order, whose leading
  // byte is 0x73. In that case the next bit goes too: a leading byte of 0xff becomes 0x7f, then
  // 0x3f, which is below the order.
  k.w[3] &= 0x7fffffffffffffffULL;
  if (!k.IsBelowOrder()) k.w[3] &= 0x3fffffffffffffffULL;
  volatile uint8_t* wipe = buf.data();
  for (size_t i = 0; i < buf.size(); ++i) wipe[i] = 0;
  return SecretKey(k);
}

// Double-and-add over the bits of w, lowest first. For w = 5 the result takes key, skips 2 * key
// and takes 4 * key. w = 0 gives the identity, and so does an empty key, since Aggregate ignores
// it.
PublicKey pubkeyExp(const PublicKey& key, uint32_t w) {
  PublicKey result(b::G1::Identity());
  PublicKey work = key.Copy();
  while (w != 0) {
    if (w & 1) result.Aggregate(work);
    work.Aggregate(work.Copy());
    w >>= 1;
  }
  return result;
}

PublicKey AggregatePublicKeysVec(std::span<const PublicKey> keys,
                                 std::span<const uint32_t> weights) {
  if (keys.size() != weights.size()) Fatal("len(pubkeys) must be equal to len(vec)");
  PublicKey result(b::G1::Identity());
  for (size_t i = 0; i < keys.size(); ++i) {
    // A zero weight would only add the identity, so the work is skipped. Keys P and Q with weights
    // 2 and 3 give 2P + 3Q.
    if (weights[i] == 0) continue;
    result.Aggregate(pubkeyExp(keys[i], weights[i]));
  }
  return result;
}

}  // namespace corvex::crypto::bls
