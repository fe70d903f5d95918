/*
 * Runs the server handshake against in-memory client bytes and checks the status, the reply and
 * how much input was consumed. The helpers build C0, C1 and C2, and the digest cases use the
 * handshake functions themselves both to sign C1 and to verify S1 and S2. Fixed byte patterns keep
 * the client's input the same on every run, while the random parts of the reply are checked
 * through their digests.
 */
#include "relay/media/rtmp/handshake.h"

#include <gtest/gtest.h>

#include <cstring>

#include "relay/media/rtmp/rtmp_test_util.h"

namespace corvex::relay::media::rtmp {
namespace {

namespace hs = handshake;

Bytes HandshakePattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 13 + seed);
  return b;
}

// A client's C1 of the digest form with its digest at `base`.
Bytes DigestC1(size_t base) {
  Bytes c1 = HandshakePattern(kHandshakeSize, 3);
  const uint8_t version[4] = {0x80, 0x00, 0x07, 0x02};
  std::memcpy(c1.data() + 4, version, 4);
  // The version is set first because the digest covers it. With this pattern, base 8 sums to 506
  // and puts the digest at 518; base 772 sums to 298 and puts it at 1074.
  size_t pos = hs::CalcDigestPos(c1, base);
  auto d = hs::MakeDigest(c1, pos, hs::ClientPartialKey());
  std::memcpy(c1.data() + pos, d.data(), 32);
  return c1;
}

struct Result {
  Status status;
  Bytes out;  // S0 S1 S2
  size_t consumed;
};

Result Serve(const Bytes& c0c1c2) {
  MemStream in(c0c1c2);
  Conn c(&in, 4096);
  // Braced initializers run left to right, so the handshake has finished before its output and
  // consumed count are taken.
  Result r{c.HandshakeServer(), in.Output(), in.consumed()};
  return r;
}

// An empty c1 or c2 makes an input that ends early.
Bytes Cat(uint8_t c0, const Bytes& c1, const Bytes& c2) {
  Bytes b{c0};
  Append(b, c1);
  Append(b, c2);
  return b;
}

TEST(Handshake, KeysAreTheProtocolConstants) {
  EXPECT_EQ(hs::ClientFullKey().size(), 62u);
  EXPECT_EQ(hs::ServerFullKey().size(), 68u);
  EXPECT_EQ(hs::ClientPartialKey().size(), 30u);
  EXPECT_EQ(hs::ServerPartialKey().size(), 36u);
  // Index 30 is the first byte after the client text and 67 the last of the server key, so both
  // ends of the shared tail are checked.
  EXPECT_EQ(hs::ClientFullKey()[30], 0xF0);
  EXPECT_EQ(hs::ServerFullKey()[67], 0xAE);
  // RFC 4231 test case 2 for the HMAC itself.
  std::string key = "Jefe", data = "what do ya want for nothing?";
  auto d = hs::HmacSha256({reinterpret_cast<const uint8_t*>(key.data()), key.size()},
                          {reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  EXPECT_EQ(corvex::testkit::ToHex(std::string(d.begin(), d.end())),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Handshake, PlainForm) {
  const Bytes c1 = HandshakePattern(kHandshakeSize, 1);
  Bytes zero_version = c1;
  // Zero version bytes choose the plain form; the pattern alone would be taken for the digest
  // form.
  std::memset(zero_version.data() + 4, 0, 4);
  // This C2 does not repeat the zero S1, and the handshake is still expected to succeed.
  auto r = Serve(Cat(3, zero_version, HandshakePattern(kHandshakeSize, 99)));
  ASSERT_TRUE(r.status) << r.status.error().message();
  ASSERT_EQ(r.out.size(), 1 + 2 * kHandshakeSize);
  EXPECT_EQ(r.out[0], 3);
  EXPECT_EQ(Bytes(r.out.begin() + 1, r.out.begin() + 1537), Bytes(kHandshakeSize, 0));
  EXPECT_EQ(Bytes(r.out.begin() + 1537, r.out.end()), zero_version);
  EXPECT_EQ(r.consumed, 1 + 2 * kHandshakeSize);
}

TEST(Handshake, DigestForm) {
  // Base 8 also covers the fallback, since the search at 772 has to fail first.
  for (size_t base : {size_t{772}, size_t{8}}) {
    SCOPED_TRACE(base);
    const Bytes c1 = DigestC1(base);
    auto r = Serve(Cat(3, c1, Bytes(kHandshakeSize, 0)));
    ASSERT_TRUE(r.status) << r.status.error().message();
    std::span<const uint8_t> s1(r.out.data() + 1, kHandshakeSize);
    std::span<const uint8_t> s2(r.out.data() + 1 + kHandshakeSize, kHandshakeSize);
    EXPECT_TRUE(std::equal(c1.begin(), c1.begin() + 4, s1.begin())) << "S1 repeats C1's time";
    EXPECT_EQ(Bytes(s1.begin() + 4, s1.begin() + 8), Hex("0D0E0A0D"));
    // S1 holds a valid server digest at its base-8 position.
    EXPECT_TRUE(hs::FindDigest(s1, 8, hs::ServerPartialKey()).has_value());
    // S2's last 32 bytes sign the rest with a key made from C1's digest.
    size_t pos = hs::CalcDigestPos(c1, base);
    // The 32 bytes at pos are C1's digest, which the server must have found by itself to arrive at
    // the same key.
    hs::Digest key = hs::HmacSha256(hs::ServerFullKey(), std::span(c1).subspan(pos, 32));
    hs::Digest sig = hs::HmacSha256(key, s2.first(kHandshakeSize - 32));
    EXPECT_TRUE(std::equal(sig.begin(), sig.end(), s2.end() - 32));
  }
}

TEST(Handshake, Failures) {
  Bytes no_digest = HandshakePattern(kHandshakeSize, 5);
  // A non-zero version byte asks for the digest form, but the pattern has no valid digest at
  // either base.
  no_digest[4] = 9;
  struct Case {
    const char* name;
    Bytes in;
    std::string error;
    size_t consumed;
  };
  // The consumed count shows where each case stopped: 1537 is C0 and C1 with nothing of C2, and
  // the cut input is used up at 100. The last case has a zero version, so it passes C1 and fails
  // on reading C2.
  const Case cases[] = {
      {"version 6", Cat(6, HandshakePattern(kHandshakeSize, 0), {}), "rtmp: handshake version=6 invalid",
       1537},
      {"digest form without a digest", Cat(3, no_digest, {}), "rtmp: handshake server: C1 invalid",
       1537},
      {"cut C1", Bytes(100, 3), "EOF", 100},
      {"no C2", Cat(3, Bytes(kHandshakeSize, 0), {}), "EOF", 1537},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Serve(c.in);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), c.error);
    EXPECT_EQ(r.consumed, c.consumed);
  }
}

}  // namespace
}  // namespace corvex::relay::media::rtmp
