/*
 * Tests signed envelopes first and then the peer records carried in them. The envelope tests
 * change one input at a time, be it domain, payload, key or signature, and expect opening to fail.
 * The record tests build validly signed envelopes with the wrong content, to reach the checks
 * PeerRecord::Open makes beyond the signature.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/libp2p/envelope.h"
#include "platform/libp2p/peer_record.h"
#include "platform/protowire/writer.h"
#include "platform/testkit/testkit.h"

namespace corvex::libp2p {
namespace {

// Turns a string's characters into bytes. A literal passed here ends at its first NUL, so it
// cannot carry a zero byte.
std::vector<uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }

// A record that k may seal: its peer ID is derived from k's own public key.
PeerRecord RecordOf(const crypto::PrivateKey& k, uint64_t seq) {
  PeerRecord r;
  r.peer_id = PeerId::FromPublicKey(k.public_key());
  r.seq = seq;
  r.addresses = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/4001"),
                 *Multiaddr::Parse("/ip6/::1/tcp/4002")};
  return r;
}

TEST(Envelope, SealedEnvelopesOpenOnlyForTheirDomainAndBytes) {
  for (auto t : {crypto::KeyType::kEd25519, crypto::KeyType::kSecp256k1, crypto::KeyType::kRsa}) {
    SCOPED_TRACE(crypto::KeyTypeName(t));
    auto k = crypto::PrivateKey::Generate(t);
    ASSERT_TRUE(k);
    auto env = Envelope::Seal(*k, "test-domain", Text("\x03\x01"), Text("payload"));
    ASSERT_TRUE(env);
    auto bytes = env->Marshal();
    auto opened = Envelope::Open(bytes, "test-domain");
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->payload, Text("payload"));
    EXPECT_TRUE(opened->public_key == k->public_key());
    // Marshalling what was opened must reproduce the input exactly.
    EXPECT_EQ(opened->Marshal(), bytes);

    // One letter of the domain differs. The domain is part of the signed input, so the mismatch
    // shows up as a bad signature.
    auto wrong_domain = Envelope::Open(bytes, "test-domaiN");
    ASSERT_FALSE(wrong_domain);
    EXPECT_TRUE(wrong_domain.error().Is(kErrBadSignature));
    // Any byte of the payload changed breaks the signature; so does another signer's key.
    auto tampered = *env;
    // Flips a single bit, turning the "p" of "payload" into "q", with the signature left as it
    // was.
    tampered.payload[0] ^= 1;
    EXPECT_FALSE(Envelope::Open(tampered.Marshal(), "test-domain"));
    auto other = crypto::PrivateKey::Generate(t);
    auto swapped = *env;
    swapped.public_key = other->public_key();
    EXPECT_FALSE(Envelope::Open(swapped.Marshal(), "test-domain"));
    auto no_sig = *env;
    no_sig.signature.clear();
    EXPECT_FALSE(Envelope::Open(no_sig.Marshal(), "test-domain"));
  }
  // Garbage and truncations never open.
  EXPECT_FALSE(Envelope::Open(Text("\x0a\x05xx"), "d"));
  EXPECT_FALSE(Envelope::Open({}, "d"));
}

TEST(Envelope, SigningInputIsLengthPrefixedDomainTypeAndPayload) {
  auto in = EnvelopeSigningInput("libp2p-peer-record", kPeerRecordPayloadType, Text("abc"));
  // 0x12 is 18, the length of the domain, and 02 and 03 are the lengths of the type and the
  // payload. "\x03" and "abc" must stay separate literals, since a and the letters after it are
  // hex digits and would be read into the escape.
  std::string want = std::string("\x12") + "libp2p-peer-record" + "\x02\x03\x01" + "\x03" + "abc";
  EXPECT_EQ(std::string(in.begin(), in.end()), want);
}

TEST(PeerRecord, SealOpenAndTheChecksAfterTheSignature) {
  auto k = crypto::PrivateKey::Generate(crypto::KeyType::kEd25519);
  auto other = crypto::PrivateKey::Generate(crypto::KeyType::kEd25519);
  ASSERT_TRUE(k && other);
  auto rec = RecordOf(*k, 1700000000);
  auto sealed = rec.Seal(*k);
  ASSERT_TRUE(sealed);
  auto opened = PeerRecord::Open(*sealed);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->peer_id, rec.peer_id);
  EXPECT_EQ(opened->seq, rec.seq);
  EXPECT_EQ(opened->addresses, rec.addresses);

  // Sealing someone else's record is refused; a record about another peer, validly signed,
  // does not open; nor does a valid envelope of another payload type.
  EXPECT_FALSE(RecordOf(*other, 1).Seal(*k));
  // Built with Envelope::Seal directly, because PeerRecord::Seal would refuse this key. The
  // signature is good, so only the comparison of peer ID and signer can reject it.
  auto foreign = Envelope::Seal(*k, kPeerRecordDomain, kPeerRecordPayloadType,
                                RecordOf(*other, 1).Marshal());
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(PeerRecord::Open(foreign->Marshal()));
  // Domain and signature are right here, which leaves the payload type, 03 02 instead of 03 01, as
  // the reason to refuse.
  auto other_type = Envelope::Seal(*k, kPeerRecordDomain, Text("\x03\x02"), rec.Marshal());
  EXPECT_FALSE(PeerRecord::Open(other_type->Marshal()));
  // This one fails earlier, in Envelope::Open, which verifies against the peer record domain.
  auto other_domain = Envelope::Seal(*k, "libp2p-routing-state", kPeerRecordPayloadType,
                                     rec.Marshal());
  EXPECT_FALSE(PeerRecord::Open(other_domain->Marshal()));
}

TEST(PeerRecord, AddressesOfUnknownProtocolsAreLeftOut) {
  auto k = crypto::PrivateKey::Generate(crypto::KeyType::kEd25519);
  auto rec = RecordOf(*k, 5);
  std::vector<uint8_t> bytes = rec.Marshal();
  // Writes onto the end of the marshalled record. Protobuf allows this, since a repeated field's
  // entries each carry their own tag. The address bytes d1 03 are the varint for 0x51 + (3 << 7) =
  // 0x1d1.
  protowire::Writer w(&bytes);
  // An address of code 0x01d1 (unknown here) between known ones.
  w.Message(3, [](protowire::Writer& inner) { inner.Bytes(1, std::vector<uint8_t>{0xd1, 0x03}); });
  auto r = PeerRecord::Unmarshal(bytes);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->addresses, rec.addresses);
  // Here the peer ID field holds 00 00, an identity multihash with no key in it. Unlike an unknown
  // address, a bad peer ID fails the record.
  EXPECT_FALSE(PeerRecord::Unmarshal(std::vector<uint8_t>{0x0a, 0x02, 0x00, 0x00}));
}

}  // namespace
}  // namespace corvex::libp2p
