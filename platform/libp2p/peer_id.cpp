/*
 * Turns public keys, raw multihashes and text into one stored multihash, and back again. Both text
 * forms that Parse accepts end in FromBytes, so text and raw bytes meet the same checks there,
 * while FromPublicKey builds its bytes directly from the marshalled key. ToString and ToCidString
 * write the stored bytes out, and ExtractPublicKey and Matches tie them back to a key.
 */
#include "platform/libp2p/peer_id.h"

#include "platform/base58/base58.h"
#include "platform/libp2p/cid.h"
#include "platform/libp2p/multihash.h"

namespace corvex::libp2p {

const Error kErrPeerId("peer: invalid peer ID");

namespace {
// Keeps kErrPeerId as the error's kind whatever the cause was, so callers can test for one kind.
Error Bad(const char* what, Error cause = {}) {
  return Error::OfKind(kErrPeerId, std::string("peer: ") + what, std::move(cause));
}
// Base58btc peer IDs are under 60 characters; anything far longer is not one, and base58
// decoding is quadratic, so it is refused before decoding.
constexpr size_t kMaxTextLength = 256;
}  // namespace

PeerId PeerId::FromPublicKey(const crypto::PublicKey& key) {
  auto pb = key.Marshal();
  // An Ed25519 key protobuf has 36 bytes (0x24), so its ID is 00 24 followed by them, 38 bytes in
  // all.
  if (pb.size() <= kMaxInlineKeyLength) return PeerId(EncodeMultihash(kIdentityCode, pb));
  return PeerId(Sha256Multihash(pb));
}

Expected<PeerId> PeerId::FromBytes(std::span<const uint8_t> multihash) {
  auto mh = ParseMultihash(multihash);
  if (!mh) return Fail(Bad("not a multihash", mh.error()));
  if (mh->code == kIdentityCode) {
    if (mh->digest.size() > kMaxInlineKeyLength) return Fail(Bad("inlined key too long"));
    auto key = crypto::PublicKey::Unmarshal(mh->digest);
    if (!key) return Fail(Bad("inlined key does not parse", key.error()));
    // The ID must be the one the key gives, byte for byte.
    if (key->Marshal().size() != mh->digest.size() ||
        !std::equal(mh->digest.begin(), mh->digest.end(), key->Marshal().begin())) {
      return Fail(Bad("inlined key is not in canonical form"));
    }
  } else if (mh->code != kSha2_256Code) {
    return Fail(Bad("unsupported multihash code"));
  }
  // No digest length is checked here for sha2-256; that rests on ParseMultihash.
  return PeerId(std::vector<uint8_t>(multihash.begin(), multihash.end()));
}

Expected<PeerId> PeerId::Parse(std::string_view text) {
  if (text.empty() || text.size() > kMaxTextLength) return Fail(Bad("bad text length"));
  // Base58 writes a leading zero byte as "1", which is how identity multihashes start; the bytes
  // 12 20 of a sha2-256 one give "Q".
  if (text[0] == '1' || text[0] == 'Q') {
    auto b = base58::Decode(text);
    if (!b) return Fail(Bad("bad base58btc", b.error()));
    return FromBytes(*b);
  }
  if (text[0] != 'b') return Fail(Bad("not base58btc nor a base32 CID"));
  auto cid = Cid::Parse(text);
  if (!cid) return Fail(Bad("bad CID", cid.error()));
  if (cid->codec != kLibp2pKeyCodec) return Fail(Bad("CID codec is not libp2p-key"));
  return FromBytes(cid->multihash);
}

std::string PeerId::ToString() const { return base58::Encode(bytes_); }

std::string PeerId::ToCidString() const {
  Cid c{1, kLibp2pKeyCodec, bytes_};
  return c.ToString();
}

Expected<crypto::PublicKey> PeerId::ExtractPublicKey() const {
  // The size test comes first because a default-constructed ID has no byte to look at.
  if (bytes_.size() < 2 || bytes_[0] != kIdentityCode) {
    return Fail(Bad("no key inlined in this peer ID"));
  }
  auto mh = ParseMultihash(bytes_);
  if (!mh) return Fail(Bad("not a multihash", mh.error()));
  return crypto::PublicKey::Unmarshal(mh->digest);
}

bool PeerId::Matches(const crypto::PublicKey& key) const {
  return !empty() && FromPublicKey(key) == *this;
}

}  // namespace corvex::libp2p
