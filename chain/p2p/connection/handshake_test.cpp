/*
 * Checks the encrypted handshake and the frame layer built on its secrets, mostly against fixed
 * keys and messages loaded from one vector file. A memory stream takes the place of the socket: it
 * hands out the bytes under test and collects what is written. The handshake tests pass recorded
 * auth and ack messages through reading, handling and secret derivation for each side and compare
 * the results. The frame tests take both halves of one handshake, write with A's secrets and read
 * with B's, which works because A's egress state equals B's ingress state.
 */
#include "chain/p2p/connection/handshake.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chain/p2p/connection/frame.h"
#include "platform/net/mem_stream.h"
#include "platform/testkit/testkit.h"

namespace corvex::p2p::connection {
namespace {

using Bytes = std::vector<uint8_t>;
using corvex::testkit::BytesToHex;
using corvex::testkit::HexToBytes;

// The handshake vectors: node A (static key A) opens to node B. Under our role rule A's
// larger X would make A the receiver, so the vectors go to the message and secret steps
// directly, never through the role choice.
struct Vectors {
  nlohmann::json h, derived;
  ecies::PrivateKey keyA, keyB, ephA, ephB;
  std::array<uint8_t, 32> nonceA{}, nonceB{};

  Vectors() {
    auto doc = nlohmann::json::parse(
        corvex::testkit::ReadFile(corvex::testkit::VectorPath("rlpx/eip8_test_vectors.json")));
    // h has to be filled before the first Hex call below, because Hex looks its keys up in it.
    h = doc["handshake"];
    derived = doc["derived_not_in_eip"];
    keyA = *ecies::ImportECDSA(Hex("static_key_a"));
    keyB = *ecies::ImportECDSA(Hex("static_key_b"));
    ephA = *ecies::ImportECDSA(Hex("ephemeral_key_a"));
    ephB = *ecies::ImportECDSA(Hex("ephemeral_key_b"));
    auto na = Hex("nonce_a"), nb = Hex("nonce_b");
    std::copy(na.begin(), na.end(), nonceA.begin());
    std::copy(nb.begin(), nb.end(), nonceB.begin());
  }
  Bytes Hex(const std::string& key) const { return HexToBytes(h[key].get<std::string>()); }
  Bytes Msg(const char* list, int i) const {
    return HexToBytes(h[list][i]["hex"].get<std::string>());
  }
  std::string Derived(const std::string& key) const { return derived[key].get<std::string>(); }
};

// The 64-byte X || Y hex of a 65-byte key.
std::string Hex64(const Bytes& pub65) { return BytesToHex(pub65).substr(2); }

const Vectors& V() {
  // Parsed on the first call and never deleted, so the reference stays valid in every test.
  static const Vectors* v = new Vectors;
  return *v;
}

// A's side after its auth went out: it reads B's ack and derives its secrets.
Expected<secrets> OpenerSecrets(const Bytes& auth, const Bytes& ack) {
  const auto& v = V();
  authRespV4 rm;
  net::MemStream rin(ack);
  if (auto got = readAuthResp(rin, v.keyA, &rm); !got) return Fail(got.error());
  // Rebuilds the state the opener had when its auth left. The nonce and ephemeral key must be the
  // ones that auth was made with, or the two sides derive different secrets.
  encHandshake a;
  a.initiator = true;
  a.remote = v.keyB.pub;
  a.initNonce = v.nonceA;
  a.randomPrivKey = v.ephA;
  if (auto st = a.handleAuthResp(rm); !st) return Fail(st.error());
  return a.Secrets(auth, ack);
}

TEST(Handshake, VectorAuthAndAckMessagesDecode) {
  const auto& v = V();
  // The third row has version 56 and three entries in Rest: a higher version and extra data must
  // be accepted, not refused.
  const struct {
    int index;
    bool plain;
    uint64_t version;
    size_t rest;
  } auths[] = {{0, true, 4, 0}, {1, false, 4, 0}, {2, false, 56, 3}};
  for (const auto& c : auths) {
    SCOPED_TRACE(v.h["auth"][c.index]["name"].get<std::string>());
    Bytes wire = v.Msg("auth", c.index);
    net::MemStream in(wire);
    authMsgV4 msg;
    auto got = readAuthMsg(in, v.keyB, &msg);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, wire) << "every byte read comes back for the secrets";
    EXPECT_EQ(in.consumed(), wire.size());
    EXPECT_EQ(msg.gotPlain, c.plain);
    EXPECT_EQ(msg.Version, c.version);
    EXPECT_EQ(msg.Rest.size(), c.rest);
    EXPECT_EQ(BytesToHex(msg.InitiatorPubkey), v.Derived("static_pubkey_a"));
    EXPECT_EQ(msg.Nonce, v.nonceA);
    // The signature yields A's ephemeral key.
    encHandshake b;
    ASSERT_TRUE(b.handleAuthMsg(msg, v.keyB));
    EXPECT_EQ(Hex64(exportPubkey(b.remoteRandomPub)), v.Derived("ephemeral_pubkey_a"));
    EXPECT_EQ(Hex64(exportPubkey(b.remote)), v.Derived("static_pubkey_a"));
    // Sealed to B, A cannot open it.
    net::MemStream again(wire);
    EXPECT_FALSE(readAuthMsg(again, v.keyA, &msg));
  }
  const struct {
    int index;
    uint64_t version;
    size_t rest;
  } acks[] = {{0, 4, 0}, {1, 4, 0}, {2, 57, 3}};
  for (const auto& c : acks) {
    SCOPED_TRACE(v.h["ack"][c.index]["name"].get<std::string>());
    Bytes wire = v.Msg("ack", c.index);
    net::MemStream in(wire);
    authRespV4 msg;
    auto got = readAuthResp(in, v.keyA, &msg);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, wire);
    EXPECT_EQ(msg.Version, c.version);
    EXPECT_EQ(msg.Rest.size(), c.rest);
    EXPECT_EQ(BytesToHex(msg.RandomPubkey), v.Derived("ephemeral_pubkey_b"));
    EXPECT_EQ(msg.Nonce, v.nonceB);
  }
}

// Both ends of (Auth2, Ack2): the published secrets and B's ingress MAC after "foo".
TEST(Handshake, VectorSecretsOnBothSides) {
  const auto& v = V();
  Bytes auth = v.Msg("auth", 1), ack = v.Msg("ack", 1);
  const auto& want = v.h["secrets_for_auth2_ack2"];

  encHandshake b;
  authMsgV4 am;
  net::MemStream ain(auth);
  ASSERT_TRUE(readAuthMsg(ain, v.keyB, &am));
  ASSERT_TRUE(b.handleAuthMsg(am, v.keyB));
  // The recorded ack was made with this key and nonce. They must be in place before Secrets runs,
  // or the result cannot match the values in the file.
  b.randomPrivKey = v.ephB;
  b.respNonce = v.nonceB;
  auto sb = b.Secrets(auth, ack);
  ASSERT_TRUE(sb) << sb.error().message();
  EXPECT_EQ(BytesToHex(sb->AES), want["aes_secret"].get<std::string>());
  EXPECT_EQ(BytesToHex(sb->MAC), want["mac_secret"].get<std::string>());
  EXPECT_EQ(Hex64(sb->Remote.ToBytes()), v.Derived("static_pubkey_a"));
  // Works on a copy because Write changes the running hash. Writing "foo" into sb->IngressMAC
  // itself would break the comparison with A's egress MAC further down.
  crypto::KeccakState ingress = sb->IngressMAC;
  const uint8_t foo[] = {'f', 'o', 'o'};
  ingress.Write(foo);
  EXPECT_EQ(BytesToHex(ingress.Sum()), want["ingress_mac_after_foo"].get<std::string>());

  encHandshake a;
  a.initiator = true;
  a.remote = *importPublicKey(HexToBytes(v.Derived("static_pubkey_b")));
  a.initNonce = v.nonceA;
  a.randomPrivKey = v.ephA;
  authRespV4 rm;
  net::MemStream rin(ack);
  ASSERT_TRUE(readAuthResp(rin, v.keyA, &rm));
  ASSERT_TRUE(a.handleAuthResp(rm));
  auto sa = a.Secrets(auth, ack);
  ASSERT_TRUE(sa);
  EXPECT_EQ(sa->AES, sb->AES);
  EXPECT_EQ(sa->MAC, sb->MAC);
  EXPECT_EQ(sa->EgressMAC.Sum(), sb->IngressMAC.Sum()) << "A's egress is B's ingress";
  EXPECT_EQ(sa->IngressMAC.Sum(), sb->EgressMAC.Sum());

  // A's own auth, signed with its ephemeral key, gives B that key back.
  auto mine = a.makeAuthMsg(v.keyA);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->Version, 4u);
  encHandshake b2;
  ASSERT_TRUE(b2.handleAuthMsg(*mine, v.keyB));
  EXPECT_EQ(exportPubkey(b2.remoteRandomPub), exportPubkey(v.ephA.pub));
}

TEST(Handshake, RoleRule) {
  const auto& v = V();
  Bytes a = HexToBytes(v.Derived("static_pubkey_a")), b = HexToBytes(v.Derived("static_pubkey_b"));
  ASSERT_GT(a[0], b[0]);  // A's X is the larger
  EXPECT_FALSE(isInitiator(a, b)) << "the larger X answers";
  EXPECT_TRUE(isInitiator(b, a));
  EXPECT_TRUE(isInitiator(a, a)) << "equal keys both open";
  // The 65-byte form has a format byte before X. The role rule must leave it out, or it would
  // compare X one byte out of step with the 64-byte key.
  Bytes a65 = exportPubkey(v.keyA.pub);
  EXPECT_FALSE(isInitiator(a65, b));
}

// The receiver answers in the form the auth came in.
TEST(Handshake, ReceiverAnswersInTheAuthsForm) {
  const auto& v = V();
  for (int i : {0, 1, 2}) {
    SCOPED_TRACE(i);
    Bytes auth = v.Msg("auth", i);
    net::MemStream conn(auth);
    auto s = receiverEncHandshake(conn, v.keyB);
    ASSERT_TRUE(s) << s.error().message();
    Bytes ack = conn.Output();
    if (i == 0) {
      EXPECT_EQ(ack.size(), encAuthRespLen);
    } else {
      // An EIP-8 answer starts with its size as two big-endian bytes that do not count themselves,
      // hence size + 2 on the wire. The accepted range spans 514 - 315 = 199, as wide as the
      // padding range 100 to 299 used in EIP8SizesAndRefusals.
      size_t size = (size_t{ack[0]} << 8) | ack[1];
      EXPECT_EQ(ack.size(), size + 2);
      EXPECT_GE(size, 315u);
      EXPECT_LE(size, 514u);
    }
    // A reads the answer and agrees on the secrets.
    auto sa = OpenerSecrets(auth, ack);
    ASSERT_TRUE(sa) << sa.error().message();
    EXPECT_EQ(sa->AES, s->AES);
    EXPECT_EQ(sa->EgressMAC.Sum(), s->IngressMAC.Sum());
  }
}

TEST(Handshake, EIP8SizesAndRefusals) {
  const auto& v = V();
  encHandshake a;
  a.remote = v.keyB.pub;
  a.randomPrivKey = v.ephA;
  auto msg = a.makeAuthMsg(v.keyA);
  ASSERT_TRUE(msg);
  for (int pad : {100, 299}) {
    auto sealed = sealEIP8(*msg, v.keyB.pub, SystemRandom(), pad);
    ASSERT_TRUE(sealed);
    size_t size = (size_t{(*sealed)[0]} << 8) | (*sealed)[1];
    // 169 is the RLP length of the auth before padding: 67 for the 65-byte signature with its
    // header, 66 for the 64-byte key, 33 for the nonce and 1 for the version make 167, and the
    // list header adds 2.
    EXPECT_EQ(size, 169 + pad + eciesOverhead);
  }

  Bytes junk_auth(encAuthMsgLen, 0x55), junk_ack(encAuthRespLen, 0x55);
  // Both sizes are one below the minimum: 0x0132 is 256 + 50 = 306 against 307, and 0x00d1 is 209
  // against 210. The buffers are long enough that the size, not a short stream, causes the error.
  junk_auth[0] = 0x01, junk_auth[1] = 0x32;  // 306
  junk_ack[0] = 0x00, junk_ack[1] = 0xd1;    // 209
  authMsgV4 am;
  authRespV4 rm;
  net::MemStream s1(junk_auth), s2(junk_ack);
  EXPECT_EQ(readAuthMsg(s1, v.keyB, &am).error().message(),
            "size underflow, need at least 307 bytes");
  EXPECT_EQ(readAuthResp(s2, v.keyA, &rm).error().message(),
            "size underflow, need at least 210 bytes");

  // A truncated EIP-8 message, and one whose size bytes were changed (they are MACed).
  Bytes auth = v.Msg("auth", 1);
  Bytes cut(auth.begin(), auth.end() - 1);
  net::MemStream s3(cut);
  EXPECT_TRUE(readAuthMsg(s3, v.keyB, &am).error().Is(net::kErrUnexpectedEof));
  Bytes longer = auth;
  // The extra byte supplies what the raised size asks for. Without it the read would run out of
  // input, and the test would see an end-of-file error instead of the failed authentication.
  longer[1]++;
  longer.push_back(0);
  net::MemStream s4(longer);
  EXPECT_TRUE(readAuthMsg(s4, v.keyB, &am).error().Is(ecies::ErrInvalidMessage));

  const struct {
    Bytes key;
    std::string want;
  } keys[] = {
      {Bytes(63, 1), "invalid public key length 63 (expect 64/65)"},
      {Bytes(33, 2), "invalid public key length 33 (expect 64/65)"},
      {Bytes(64, 1), "invalid secp256k1 public key"},
  };
  for (const auto& c : keys) EXPECT_EQ(importPublicKey(c.key).error().message(), c.want);
}

// Two frame layers over the secrets of one handshake.
struct FramePair {
  secrets sa, sb;
  FramePair() {
    const auto& v = V();
    Bytes auth = v.Msg("auth", 1);
    net::MemStream conn(auth);
    // The receiver has to run first: it writes the ack that OpenerSecrets then reads from
    // conn.Output().
    sb = *receiverEncHandshake(conn, v.keyB);
    sa = *OpenerSecrets(auth, conn.Output());
  }
  // What A's frame layer writes for these contents.
  Bytes Write(const std::vector<Bytes>& contents) const {
    // Each call starts a new frame layer from the unchanged sa, so the first content is the first
    // frame of a connection. Contents passed together share one running cipher and MAC state.
    net::MemStream out({});
    auto w = *RlpxFrameRW::New(&out, sa);
    for (const auto& c : contents) EXPECT_TRUE(w->WriteFrame(c));
    return out.Output();
  }
};

TEST(Frame, SizesPaddingAndRoundTrip) {
  FramePair fp;
  // A frame is 32 bytes of header and header MAC, the content padded to a multiple of 16, and a
  // 16-byte MAC. So 17 gives 32 + 32 + 16 = 80, 33 gives 32 + 48 + 16 = 96, and empty content
  // still costs 48.
  const struct { size_t len, wire; } cases[] = {{17, 80}, {32, 80}, {0, 48}, {1, 64}, {33, 96}};
  for (const auto& c : cases) {
    Bytes content(c.len, 0xab);
    EXPECT_EQ(fp.Write({content}).size(), c.wire) << c.len;
  }

  Packet ping{common::ChannelIDPing, common::Bytes{0x00}, 1, 0};
  Packet big{common::ChannelIDBlock, common::Bytes(Bytes(1024, 7)), 0, 3};
  net::MemStream out({});
  auto w = *RlpxFrameRW::New(&out, fp.sa);
  ASSERT_TRUE(w->WritePacket(ping));
  ASSERT_TRUE(w->WritePacket(big));
  // The same ping again, now after other frames: it decodes only if reader and writer have
  // advanced their states in step.
  ASSERT_TRUE(w->WritePacket(ping));
  Bytes wire = out.Output();
  net::MemStream in(wire, 7);  // short reads
  auto r = *RlpxFrameRW::New(&in, fp.sb);
  for (const Packet* want : {&ping, &big, &ping}) {
    auto got = r->ReadPacket();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, *want);
  }
  EXPECT_FALSE(r->ReadPacket()) << "the input has ended";

  // The ping's frame body is its five RLP bytes.
  net::MemStream in2(wire);
  auto r2 = *RlpxFrameRW::New(&in2, fp.sb);
  auto body = r2->ReadFrame();
  ASSERT_TRUE(body);
  EXPECT_EQ(BytesToHex(*body), "c409000180");

  EXPECT_TRUE(w->WriteFrame(Bytes(maxUint24 + 1)).error().Is(kErrSizeOverflow));
  EXPECT_EQ(kErrSizeOverflow.message(), "message size overflows uint24");
}

TEST(Frame, EveryFlippedBitIsRefused) {
  FramePair fp;
  Packet p{common::ChannelIDVote, common::Bytes(Bytes(20, 0x11)), 1, 0};
  net::MemStream out({});
  ASSERT_TRUE((*RlpxFrameRW::New(&out, fp.sa))->WritePacket(p));
  const Bytes wire = out.Output();
  // The packet's RLP is 25 bytes: a list header, a one-byte channel, 21 for the payload with its
  // header, and one each for IsEOF and SeqID. Padded to 32, it gives 32 + 32 + 16 = 80.
  ASSERT_EQ(wire.size(), 80u);
  for (size_t bit = 0; bit < wire.size() * 8; bit++) {
    Bytes bad = wire;
    bad[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    net::MemStream in(bad);
    // A new reader for every bit, since each altered copy must be read from the connection's
    // starting state.
    auto got = (*RlpxFrameRW::New(&in, fp.sb))->ReadPacket();
    ASSERT_FALSE(got) << "bit " << bit << " went unnoticed";
    // Bits 0 to 255 lie in the header and its MAC, bits 256 to 639 in the body, its padding and
    // the frame MAC. The header is checked first, so the position of the flipped bit decides which
    // error comes back.
    const Error& want = bit < 32 * 8 ? kErrBadHeaderMAC : kErrBadFrameMAC;
    ASSERT_TRUE(got.error().Is(want)) << "bit " << bit << ": " << got.error().message();
  }
  EXPECT_EQ(kErrBadHeaderMAC.message(), "bad header MAC");
  EXPECT_EQ(kErrBadFrameMAC.message(), "bad frame MAC");
}

}  // namespace
}  // namespace corvex::p2p::connection
