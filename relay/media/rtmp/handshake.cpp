/*
 * Answers and starts RTMP handshakes on a connection, with the HMAC helpers that the digest form
 * needs. The server reads C0 and C1, then lets C1's version bytes choose the reply: a plain echo,
 * or an S1 and S2 signed with the built-in keys. The digest path runs in one direction: a digest
 * found in C1 becomes the input for S2's key. The client side sends the plain form and computes no
 * digest.
 */
#include "relay/media/rtmp/handshake.h"

#include <fmt/format.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

#include "relay/media/rtmp/conn.h"

namespace corvex::relay::media::rtmp {
namespace handshake {

namespace {

constexpr uint8_t kCommon[32] = {0xF0, 0xEE, 0xC2, 0x4A, 0x80, 0x68, 0xBE, 0xE8, 0x2E, 0x00, 0xD0,
                                 0xD1, 0x02, 0x9E, 0x7E, 0x57, 0x6E, 0xEC, 0x5D, 0x2D, 0x29, 0x80,
                                 0x6F, 0xAB, 0x93, 0xB8, 0xE6, 0x36, 0xCF, 0xEB, 0x31, 0xAE};

// strlen leaves out the terminating zero, so the client key is 30 + 32 = 62 bytes and the partial
// keys are exactly the text.
std::vector<uint8_t> Key(const char* text) {
  std::vector<uint8_t> k(text, text + std::strlen(text));
  k.insert(k.end(), std::begin(kCommon), std::end(kCommon));
  return k;
}

// Built on first use and kept for the life of the program, so the spans handed out below stay
// valid.
const std::vector<uint8_t>& ClientKey() {
  static const std::vector<uint8_t> k = Key("Genuine Adobe Flash Player 001");
  return k;
}
const std::vector<uint8_t>& ServerKey() {
  static const std::vector<uint8_t> k = Key("Genuine Adobe Flash Media Server 001");
  return k;
}

void Random(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    // The random part only makes the blocks unique; the digests keep the handshake valid.
    for (auto& b : out) b = static_cast<uint8_t>(std::rand());
  }
}

}  // namespace

std::span<const uint8_t> ClientFullKey() { return ClientKey(); }
std::span<const uint8_t> ServerFullKey() { return ServerKey(); }
std::span<const uint8_t> ClientPartialKey() { return ClientFullKey().first(30); }
std::span<const uint8_t> ServerPartialKey() { return ServerFullKey().first(36); }

Digest HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Digest d{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), d.data(),
       &len);
  return d;
}

// The result leaves room for 32 bytes in a 1536-byte block: the largest is 772 + 4 + 727 = 1503,
// and the digest then ends at 1535. From base 8 it ends at 771 at the latest, just before the
// other base. Four bytes of 255 at base 8 sum to 1020, which gives 8 + 4 + 292 = 304.
size_t CalcDigestPos(std::span<const uint8_t> block, size_t base) {
  size_t sum = size_t{block[base]} + block[base + 1] + block[base + 2] + block[base + 3];
  return base + 4 + sum % 728;
}

// The digest cannot cover itself, so the bytes before and after it are joined and hashed. Needs
// pos + 32 <= block.size().
Digest MakeDigest(std::span<const uint8_t> block, size_t pos, std::span<const uint8_t> key) {
  std::vector<uint8_t> msg;
  msg.reserve(block.size() - 32);
  msg.insert(msg.end(), block.begin(), block.begin() + pos);
  msg.insert(msg.end(), block.begin() + pos + 32, block.end());
  return HmacSha256(key, msg);
}

std::optional<size_t> FindDigest(std::span<const uint8_t> block, size_t base,
                                 std::span<const uint8_t> key) {
  size_t pos = CalcDigestPos(block, base);
  Digest d = MakeDigest(block, pos, key);
  if (std::memcmp(d.data(), block.data() + pos, 32) != 0) return std::nullopt;
  return pos;
}

// C1 does not say which layout it uses, so both are tried and the first digest that verifies wins.
std::optional<Digest> ParseC1(std::span<const uint8_t> c1) {
  for (size_t base : {size_t{772}, size_t{8}}) {
    if (auto pos = FindDigest(c1, base, ClientPartialKey())) {
      Digest d;
      std::memcpy(d.data(), c1.data() + *pos, 32);
      return d;
    }
  }
  return std::nullopt;
}

void CreateS1(std::span<const uint8_t> c1, std::span<uint8_t> s1) {
  std::memcpy(s1.data(), c1.data(), 4);
  const uint8_t version[4] = {0x0D, 0x0E, 0x0A, 0x0D};
  std::memcpy(s1.data() + 4, version, 4);
  // The random fill comes before the position, which is computed from bytes 8 to 11. The digest
  // goes in last because it covers the time, version and random bytes; it starts at 12 or later
  // and so leaves its own position bytes alone.
  Random(s1.subspan(8));
  size_t pos = CalcDigestPos(s1, 8);
  Digest d = MakeDigest(s1, pos, ServerPartialKey());
  std::memcpy(s1.data() + pos, d.data(), 32);
}

void CreateS2(const Digest& c1_digest, std::span<uint8_t> s2) {
  Random(s2);
  // Two steps: the digest of C1 is hashed into a one-time key, and that key signs all but the last
  // 32 bytes of S2.
  Digest key = HmacSha256(ServerFullKey(), c1_digest);
  Digest sig = HmacSha256(key, s2.first(s2.size() - 32));
  std::memcpy(s2.data() + s2.size() - 32, sig.data(), 32);
}

}  // namespace handshake

Status Conn::HandshakeServer() {
  // C0+C1, C2, S0+S1, S2.
  std::vector<uint8_t> area(1537 + kHandshakeSize + 1537 + kHandshakeSize);
  std::span<uint8_t> c0c1(area.data(), 1537);
  std::span<uint8_t> c2(area.data() + 1537, kHandshakeSize);
  std::span<uint8_t> s0s1s2(area.data() + 1537 + kHandshakeSize, 1537 + kHandshakeSize);
  // Renewed before each step, so the timeout limits one step and not the whole handshake. Success
  // clears it.
  auto step = [&] { SetDeadline(Clock::now() + kHandshakeTimeout); };

  step();
  if (auto s = rw_.Read(c0c1); !s) return s;
  step();
  if (c0c1[0] != 3) return Fail(fmt::format("rtmp: handshake version={} invalid", c0c1[0]));
  std::span<const uint8_t> c1 = c0c1.subspan(1);
  std::span<uint8_t> s1 = s0s1s2.subspan(1, kHandshakeSize);
  std::span<uint8_t> s2 = s0s1s2.subspan(1 + kHandshakeSize, kHandshakeSize);
  s0s1s2[0] = 3;
  // A zero version selects the plain form: S1 is all zero and S2 repeats C1.
  if (c1[4] == 0 && c1[5] == 0 && c1[6] == 0 && c1[7] == 0) {
    std::fill(s1.begin(), s1.end(), 0);
    std::copy(c1.begin(), c1.end(), s2.begin());
  } else {
    auto digest = handshake::ParseC1(c1);
    if (!digest) return Fail("rtmp: handshake server: C1 invalid");
    handshake::CreateS1(c1, s1);
    handshake::CreateS2(*digest, s2);
  }
  step();
  if (auto s = rw_.Write(s0s1s2); !s) return s;
  // The client may wait for this reply before it sends C2, so it has to leave before the read
  // below.
  if (auto s = rw_.Flush(); !s) return s;
  step();
  if (auto s = rw_.Read(c2); !s) return s;
  SetDeadline(std::nullopt);
  return {};
}

// The zero version in this C1 asks for the plain form. C2 is S1 sent back unchanged, bytes 1 to
// 1536 of the reply.
Status Conn::HandshakeClient() {
  std::vector<uint8_t> c0c1(1537, 0);
  c0c1[0] = 3;
  std::vector<uint8_t> s0s1s2(1 + 2 * kHandshakeSize);
  auto step = [&] { SetDeadline(Clock::now() + kHandshakeTimeout); };
  step();
  if (auto s = rw_.Write(c0c1); !s) return s;
  if (auto s = rw_.Flush(); !s) return s;
  step();
  if (auto s = rw_.Read(s0s1s2); !s) return s;
  step();
  if (auto s = rw_.Write(std::span<const uint8_t>(s0s1s2).subspan(1, kHandshakeSize)); !s) {
    return s;
  }
  SetDeadline(std::nullopt);
  return {};
}

}  // namespace corvex::relay::media::rtmp
