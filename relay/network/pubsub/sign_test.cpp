/*
 * Checks signing and verification with real generated keys. One test takes each key type through
 * signing, a wire round trip and tampering. The other builds messages that fail at successive
 * steps of verification and compares the error texts, which shows the order of the checks: author
 * ID, then key, then signature.
 */
#include "relay/network/pubsub/sign.h"

#include <gtest/gtest.h>

#include "platform/libp2p/crypto/keys.h"

namespace corvex::relay::network::pubsub {
namespace {

using libp2p::PeerId;
using libp2p::crypto::KeyType;
using libp2p::crypto::PrivateKey;

pb::Message Unsigned(const PeerId& author) {
  pb::Message m;
  m.from = author.bytes();
  m.data = pb::Bytes{'h', 'i'};
  m.seqno = pb::Bytes{0, 0, 0, 0, 0, 0, 0, 7};
  m.topicIDs = {"t"};
  return m;
}

struct Signer {
  PrivateKey key;
  PeerId id;
};

Signer NewSigner(KeyType t) {
  // The ID is derived from the same key, so the pair always satisfies the check that key and
  // author match.
  auto key = *PrivateKey::Generate(t);
  return {key, PeerId::FromPublicKey(key.public_key())};
}

TEST(Sign, EveryKeyTypeSignsAndVerifiesAndOnlyRsaCarriesTheKey) {
  for (auto t : {KeyType::kRsa, KeyType::kSecp256k1, KeyType::kEd25519}) {
    SCOPED_TRACE(libp2p::crypto::KeyTypeName(t));
    auto s = NewSigner(t);
    auto m = Unsigned(s.id);
    // The tag byte 0x3a is 7 << 3 | 2, followed by length 1 and one byte of content.
    m.XXX_unrecognized = {0x3a, 0x01, 'x'};  // field 7, bytes: covered by the signature
    ASSERT_TRUE(signMessage(s.id, s.key, &m));
    ASSERT_TRUE(m.signature.has_value());
    EXPECT_EQ(m.key.has_value(), t == KeyType::kRsa) << "the key goes along only when the ID "
                                                        "does not embed it";
    auto st = verifyMessageSignature(m);
    EXPECT_TRUE(st) << st.error().message();

    // The wire form round-trips and still verifies (what a peer receives).
    pb::Message back;
    ASSERT_TRUE(back.Unmarshal(m.Marshal()));
    EXPECT_TRUE(verifyMessageSignature(back));

    // Any covered byte changed breaks it.
    auto tampered = m;
    tampered.data = pb::Bytes{'h', 'o'};
    auto bad = verifyMessageSignature(tampered);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid signature");
    tampered = m;
    // Changes the content byte only, so the field stays well formed and just the signature can
    // fail.
    tampered.XXX_unrecognized.back() = 'y';
    EXPECT_FALSE(verifyMessageSignature(tampered)) << "unknown fields are signed too";
  }
}

TEST(Sign, KeyRecoveryFailuresCarryTheirTexts) {
  auto rsa = NewSigner(KeyType::kRsa);
  auto ed = NewSigner(KeyType::kEd25519);
  auto other = NewSigner(KeyType::kEd25519);

  auto rsa_no_key = Unsigned(rsa.id);
  ASSERT_TRUE(signMessage(rsa.id, rsa.key, &rsa_no_key));
  // An RSA author's ID does not embed the key, so without this field no key can be found.
  rsa_no_key.key.reset();

  auto wrong_key = Unsigned(ed.id);
  ASSERT_TRUE(signMessage(ed.id, ed.key, &wrong_key));
  // Replaced after signing: the key parses and the signature is genuine, yet the mismatch with the
  // author is reported first.
  wrong_key.key = other.key.public_key().Marshal();

  auto garbage_key = Unsigned(ed.id);
  garbage_key.signature = pb::Bytes{1, 2, 3};
  // Fails to parse before the made-up signature is looked at.
  garbage_key.key = pb::Bytes{0xff};

  auto empty_sig = Unsigned(ed.id);
  // The field is present but has no bytes; the key comes from the Ed25519 ID, so the failure is
  // the signature's.
  empty_sig.signature = pb::Bytes{};

  auto bad_from = Unsigned(ed.id);
  bad_from.from = pb::Bytes{0x99, 0x01};
  bad_from.signature = pb::Bytes{1};

  struct Case {
    const char* name;
    pb::Message m;
    std::string want_prefix;
  } cases[] = {
      {"RSA author without key", rsa_no_key,
       "cannot extract signing key: public key is not embedded in peer ID"},
      {"key of another peer", wrong_key,
       "bad signing key; source ID " + ed.id.ToString() + " doesn't match key"},
      {"key that does not parse", garbage_key, "cannot unmarshal signing key: "},
      {"present empty signature", empty_sig, "invalid signature"},
      {"author that is no peer ID", bad_from, "peer: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = verifyMessageSignature(c.m);
    ASSERT_FALSE(st);
    // rfind with position 0 tests for a prefix, since some texts end with a library's own message.
    EXPECT_EQ(st.error().message().rfind(c.want_prefix, 0), 0u) << st.error().message();
  }
}

}  // namespace
}  // namespace corvex::relay::network::pubsub
