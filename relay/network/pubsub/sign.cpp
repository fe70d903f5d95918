/*
 * Signs pubsub messages and checks them against their author. Both directions encode the message
 * through SignedBytes, so they cover the same bytes only if signature and key are absent at that
 * moment. Verification first settles which key must have signed, then checks the signature.
 */
#include "relay/network/pubsub/sign.h"

#include <cstring>
#include <vector>

namespace corvex::relay::network::pubsub {

namespace {

std::vector<uint8_t> SignedBytes(const pb::Message& m) {
  size_t prefix = std::strlen(SignPrefix);
  // One buffer holds prefix and message, sized up front so that MarshalTo can write right behind
  // the prefix.
  std::vector<uint8_t> out(prefix + m.Size());
  std::memcpy(out.data(), SignPrefix, prefix);
  m.MarshalTo(std::span<uint8_t>(out).subspan(prefix));
  return out;
}

// The multihash code of the identity hash: such IDs carry the key itself.
constexpr uint8_t kIdentityMultihash = 0x00;

}  // namespace

Status signMessage(const libp2p::PeerId& pid, const libp2p::crypto::PrivateKey& key,
                   pb::Message* m) {
  auto sig = key.Sign(SignedBytes(*m));
  if (!sig) return Fail(sig.error());
  // Set only after the bytes were encoded, since the signature must not cover itself.
  m->signature = std::move(*sig);
  if (!pid.ExtractPublicKey()) m->key = key.public_key().Marshal();
  return {};
}

Status verifyMessageSignature(const pb::Message& m) {
  auto key = messagePubKey(m);
  if (!key) return Fail(key.error());
  // Works on a copy, as the two fields must go before encoding and the caller's message is const.
  pb::Message copy = m;
  copy.signature.reset();
  copy.key.reset();
  if (!key->Verify(SignedBytes(copy), m.GetSignature())) return Fail("invalid signature");
  return {};
}

Expected<libp2p::crypto::PublicKey> messagePubKey(const pb::Message& m) {
  auto pid = libp2p::PeerId::FromBytes(m.GetFrom());
  if (!pid) return Fail(pid.error());
  if (!m.key) {
    if (pid->bytes().empty() || pid->bytes()[0] != kIdentityMultihash) {
      return Fail("cannot extract signing key: public key is not embedded in peer ID");
    }
    auto key = pid->ExtractPublicKey();
    if (!key)
      return Fail(Error::Wrap(key.error(), "cannot extract signing key: " + key.error().message()));
    return *key;
  }
  auto key = libp2p::crypto::PublicKey::Unmarshal(*m.key);
  if (!key) {
    return Fail(Error::Wrap(key.error(), "cannot unmarshal signing key: " + key.error().message()));
  }
  // A key in the message proves nothing until its derived ID equals the author's.
  if (libp2p::PeerId::FromPublicKey(*key) != *pid) {
    return Fail("bad signing key; source ID " + pid->ToString() + " doesn't match key");
  }
  return *key;
}

}  // namespace corvex::relay::network::pubsub
