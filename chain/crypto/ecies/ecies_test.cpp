/*
 * Seals messages and opens them again, then alters them, cuts them short or gives them to the
 * wrong key, and compares the errors that come back. Keys and messages draw on a seeded random
 * source, so each run sees the same random bytes; a source that fails shows how missing entropy is
 * reported. Recorded handshake messages from JSON vector files check Decrypt against data that
 * Encrypt did not make in the same run. An ASSERT stops a test where later lines would read a
 * missing result.
 */
#include "chain/crypto/ecies/ecies.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>
#include <random>

#include "platform/testkit/testkit.h"

namespace corvex::crypto::ecies {
namespace {

using Buf = std::vector<uint8_t>;

Buf B(const std::string& hex) {
  std::string s = corvex::testkit::FromHex(hex);
  return Buf(s.begin(), s.end());
}
// The bool is never read; it only tells this overload from the hex one. B("hello", true) gives the
// five characters as bytes, while B("00") gives one zero byte.
Buf B(std::string_view text, bool) { return Buf(text.begin(), text.end()); }

// A repeatable random source for tests.
class SeededRandom : public RandomSource {
 public:
  explicit SeededRandom(uint64_t seed) : rng_(seed) {}
  Status Read(std::span<uint8_t> out) override {
    // Keeps the low 8 bits of each 64-bit output. The generator's state carries over between
    // calls, so two keys drawn from one source differ, and an extra draw shifts the bytes of
    // everything after it.
    for (auto& b : out) b = static_cast<uint8_t>(rng_());
    return {};
  }

 private:
  std::mt19937_64 rng_;
};

// Refuses each read, so that a test can see the source's own error reach the caller unchanged.
class FailingRandom : public RandomSource {
 public:
  Status Read(std::span<uint8_t>) override { return Fail("no entropy"); }
};

TEST(Ecies, RoundTripAndLayout) {
  SeededRandom rnd(1);
  auto prv = GenerateKey(rnd, Secp256k1());
  ASSERT_TRUE(prv);
  Buf m = B("0102030405060708090a");
  Buf s1 = B("aabb"), s2 = B("ccdd");
  auto c = Encrypt(rnd, prv->pub, m, s1, s2);
  ASSERT_TRUE(c) << c.error().message();
  // R takes 1 + 2*32 = 65 bytes, the IV 16, the ciphertext 10 like m, and the SHA-256 tag 32: 123
  // in all.
  EXPECT_EQ(c->size(), 65u + 16 + 10 + 32);
  EXPECT_EQ((*c)[0], 4);
  auto p = Decrypt(*prv, *c, s1, s2);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, m);

  // Wrong shared data, and every single-byte change: refused.
  EXPECT_TRUE(Decrypt(*prv, *c, B("aabc"), s2).error().Is(ErrInvalidMessage));
  // s2 is not sent in the message but is part of the HMAC input, so leaving it out makes the tag
  // differ.
  EXPECT_TRUE(Decrypt(*prv, *c, s1, Buf{}).error().Is(ErrInvalidMessage));
  for (size_t i = 0; i < c->size(); i++) {
    Buf bad = *c;
    bad[i] ^= 0x01;
    auto r = Decrypt(*prv, bad, s1, s2);
    ASSERT_FALSE(r) << "byte " << i;
    // From byte 65 on, R is intact and the keys are right, so the tag has to catch the change. A
    // change inside R either spoils the point or leads to other keys, hence two allowed errors.
    if (i >= 65) {
      EXPECT_TRUE(r.error().Is(ErrInvalidMessage)) << i;
    } else {
      EXPECT_TRUE(r.error().Is(ErrInvalidMessage) || r.error().Is(ErrInvalidPublicKey)) << i;
    }
  }
  // An empty plaintext gives a successful but empty result, not the 113 bytes that R, IV and tag
  // alone would take.
  EXPECT_TRUE(Encrypt(rnd, prv->pub, Buf{}, s1, s2)->empty());
}

TEST(Ecies, MalformedMessages) {
  SeededRandom rnd(2);
  auto prv = *GenerateKey(rnd, Secp256k1());
  // One byte short of 65 + 16 + 32 = 113. The point (0, 0) in it is off the curve as well, yet the
  // length error is wanted, so the length must be judged before the point.
  Buf short_msg(112, 0);
  short_msg[0] = 4;
  Buf bad_prefix(200, 0);
  bad_prefix[0] = 5;
  // 2 marks a compressed key in the usual point encoding; R has to be the uncompressed form, so
  // this is refused by its prefix.
  Buf compressed(200, 0);
  compressed[0] = 2;
  Buf off_curve(200, 1);
  off_curve[0] = 4;
  // Buf{5} in the table is a single byte of value 5, not five bytes. It is also too short, yet the
  // key error is wanted: a wrong prefix outranks a wrong length.
  struct Case {
    Buf c;
    const Error* want;
  } cases[] = {
      {Buf{}, &ErrInvalidMessage},        {short_msg, &ErrInvalidMessage},
      {bad_prefix, &ErrInvalidPublicKey}, {Buf{5}, &ErrInvalidPublicKey},
      {compressed, &ErrInvalidPublicKey}, {off_curve, &ErrInvalidPublicKey},
  };
  for (const auto& tc : cases) {
    auto r = Decrypt(prv, tc.c, {}, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*tc.want)) << r.error().message();
  }
  FailingRandom none;
  EXPECT_EQ(Encrypt(none, prv.pub, B("00"), {}, {}).error().message(), "no entropy");
  EXPECT_EQ(GenerateKey(none, Secp256k1()).error().message(), "no entropy");
}

TEST(Ecies, SharedSecretRules) {
  SeededRandom rnd(3);
  auto a = *GenerateKey(rnd, Secp256k1());
  auto b = *GenerateKey(rnd, Secp256k1());
  // Both sides reach the same X because a*(b*G) = b*(a*G). 16 + 16 uses up the 32-byte X exactly;
  // the 16 + 17 = 33 further down is one byte too many.
  auto ab = GenerateShared(a, b.pub, 16, 16);
  auto ba = GenerateShared(b, a.pub, 16, 16);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(ab->size(), 32u);
  EXPECT_EQ(*ab, *ba);
  EXPECT_TRUE(GenerateShared(a, b.pub, 16, 17).error().Is(ErrSharedKeyTooBig));
  auto p256 = *GenerateKey(rnd, P256());
  EXPECT_TRUE(GenerateShared(a, p256.pub, 16, 16).error().Is(ErrInvalidCurve));
  // A NIST agreement works too.
  auto q256 = *GenerateKey(rnd, P256());
  EXPECT_EQ(*GenerateShared(p256, q256.pub, 16, 16), *GenerateShared(q256, p256.pub, 16, 16));
  auto c = Encrypt(rnd, q256.pub, B("hello", true), {}, {});
  ASSERT_TRUE(c);
  EXPECT_EQ(*Decrypt(q256, *c, {}, {}), B("hello", true));
  // The P-384 set asks for 64 bytes of a 48-byte curve.
  auto p384 = *GenerateKey(rnd, P384());
  EXPECT_TRUE(Encrypt(rnd, p384.pub, B("00"), {}, {}).error().Is(ErrSharedKeyTooBig));
  // A point off the curve is never multiplied by our secret.
  PublicKey off = b.pub;
  // Y + 1 no longer solves the curve equation. The multiplication then yields no point, which is
  // reported under the same error as a point at infinity.
  off.Y += 1;
  EXPECT_TRUE(GenerateShared(a, off, 16, 16).error().Is(ErrSharedKeyIsPointAtInfinity));
}

TEST(Ecies, KdfOnePassIsSha256OfCounterZS1) {
  Buf z = B("0102030405060708091011121314151617181920212223242526272829303132");
  Buf s1 = B("abcdef");
  auto k = ConcatKDF(HashAlgo::kSHA256, z, s1, 32);
  ASSERT_TRUE(k);
  // The counter is hashed as four big-endian bytes and starts at 1.
  Buf in = B("00000001");
  in.insert(in.end(), z.begin(), z.end());
  in.insert(in.end(), s1.begin(), s1.end());
  Buf want(32);
  SHA256(in.data(), in.size(), want.data());
  EXPECT_EQ(*k, want);
  // Two passes for 64 bytes: the second starts with counter 2.
  auto k2 = ConcatKDF(HashAlgo::kSHA256, z, s1, 64);
  ASSERT_TRUE(k2);
  // Asking for more bytes must not alter the first block, so the first 32 of the 64 equal the
  // one-pass result.
  EXPECT_EQ(Buf(k2->begin(), k2->begin() + 32), want);
  // SHA-384 gives one 48-byte pass for 64 bytes asked: refused, never short.
  EXPECT_TRUE(ConcatKDF(HashAlgo::kSHA384, z, s1, 64).error().Is(ErrKeyDataTooLong));
}

TEST(Ecies, HandshakeVectorsDecrypt) {
  auto doc = nlohmann::json::parse(
      corvex::testkit::ReadFile(corvex::testkit::VectorPath("rlpx/eip8_test_vectors.json")));
  const auto& h = doc["handshake"];
  auto key_a = ImportECDSA(B(h["static_key_a"].get<std::string>()));
  auto key_b = ImportECDSA(B(h["static_key_b"].get<std::string>()));
  ASSERT_TRUE(key_a && key_b);
  auto open = [](const PrivateKey& k, const Buf& msg, bool eip8) {
    if (!eip8) return Decrypt(k, msg, {}, {});
    // The 2-byte size prefix is the authenticated data.
    return Decrypt(k, std::span(msg).subspan(2), {}, std::span(msg).first(2));
  };
  for (const auto& a : h["auth"]) {
    Buf msg = B(a["hex"].get<std::string>());
    // The two message forms are told apart by the vector's name only, so renaming an entry changes
    // how it is opened.
    bool eip8 = a["name"].get<std::string>().find("eip8") != std::string::npos;
    // An auth message is sealed to B and an ack to A, so each loop opens with the receiver's key.
    auto r = open(*key_b, msg, eip8);
    EXPECT_TRUE(r) << a["name"] << ": " << r.error().message();
    EXPECT_FALSE(open(*key_a, msg, eip8)) << "opened with the wrong key";
  }
  for (const auto& a : h["ack"]) {
    Buf msg = B(a["hex"].get<std::string>());
    bool eip8 = a["name"].get<std::string>().find("eip8") != std::string::npos;
    auto r = open(*key_a, msg, eip8);
    EXPECT_TRUE(r) << a["name"] << ": " << r.error().message();
  }

  auto crypto = nlohmann::json::parse(
      corvex::testkit::ReadFile(corvex::testkit::VectorPath("rlpx/crypto.json")));
  auto k = ImportECDSA(B(crypto["ecies1"]["key"].get<std::string>()));
  ASSERT_TRUE(k);
  auto plain = Decrypt(*k, B(crypto["ecies1"]["cipher"].get<std::string>()), {}, {});
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, B(crypto["ecies1"]["payload"].get<std::string>()));
}

TEST(Ecies, ImportChecksKeys) {
  EXPECT_TRUE(ImportECDSA(Buf(31, 1)).error().Is(ErrImport));
  EXPECT_TRUE(ImportECDSA(Buf(32, 0)).error().Is(ErrImport));
  // 64 bytes would be X and Y without the 0x04 prefix; that form is not taken.
  EXPECT_TRUE(ImportECDSAPublic(Buf(64, 1)).error().Is(ErrImport));
  Buf off(65, 1);
  off[0] = 4;
  EXPECT_TRUE(ImportECDSAPublic(off).error().Is(ErrImport));
  // 0x46 repeated 32 times is not zero and lies below N, whose top byte is 0xff, so it is a valid
  // scalar.
  auto k = *ImportECDSA(Buf(32, 0x46));
  auto pub = secp256k1::S256().Marshal(k.pub.X, k.pub.Y);
  auto p = ImportECDSAPublic(pub);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->X, k.pub.X);
  // Compares addresses: the imported key must point at the shared constant, not at an equal copy.
  EXPECT_EQ(p->Params, &ECIES_AES128_SHA256);
}

}  // namespace
}  // namespace corvex::crypto::ecies
