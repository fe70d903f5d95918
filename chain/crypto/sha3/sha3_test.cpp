// Known answers for Keccak-256 and the SHA-3 functions, the Sum/Read/Clone/Reset semantics
// of the sponge, and agreement with OpenSSL (EVP and the openssl program) on random input.

#include "chain/crypto/sha3/sha3.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "chain/crypto/keys/keccak.h"
#include "chain/crypto/sha3/keccakf.h"
#include "platform/testkit/testkit.h"

namespace corvex::crypto {
namespace {

using Bytes = std::vector<uint8_t>;

// Goes through the test kit's std::string form and copies it byte for byte; converting char to
// uint8_t is modulo 256, so bytes above 0x7f keep their value even where char is signed.
Bytes FromHex(const std::string& hex) {
  std::string raw = testkit::FromHex(hex);
  return Bytes(raw.begin(), raw.end());
}

std::string Hex(std::span<const uint8_t> b) {
  return testkit::ToHex(std::string(b.begin(), b.end()));
}

// One generator draw per byte, keeping its low 8 bits. The standard fixes mt19937's sequence for a
// given seed, so a failing case repeats on every run.
Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& v : b) v = static_cast<uint8_t>(rng());
  return b;
}

// The message of a vector case: plain hex, a repeated byte or a repeated ASCII string.
Bytes CaseMessage(const nlohmann::json& c) {
  if (c.contains("msg")) return FromHex(c["msg"].get<std::string>());
  if (c.contains("msg_repeat")) {
    const auto& r = c["msg_repeat"];
    Bytes one = FromHex(r["byte"].get<std::string>());
    // The parentheses pick the count-and-value constructor, so count 3 with byte a3 gives a3 a3
    // a3. at(0) throws on an empty hex string instead of reading past the end.
    return Bytes(r["count"].get<size_t>(), one.at(0));
  }
  // A case with none of the three forms throws here: at() checks the key, while operator[] on a
  // const json must not be given a missing one.
  const auto& r = c.at("msg_repeat_string");
  std::string unit = r["ascii"].get<std::string>();
  Bytes out;
  for (size_t i = 0; i < r["count"].get<size_t>(); ++i)
    out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

nlohmann::json LoadVectors(const std::string& name) {
  return nlohmann::json::parse(testkit::ReadFile(testkit::VectorPath("keccak/" + name)));
}

// The state comes by value, so the caller's own stays as it was and can be used again.
std::string SumHex(KeccakState s, std::span<const uint8_t> msg) {
  s.Write(msg);
  return Hex(s.Sum());
}

// The same message written in uneven pieces, so that every buffering path runs: pieces
// that fill the buffer exactly, cross it, and whole blocks arriving with bytes buffered.
std::string ChunkedSumHex(KeccakState s, std::span<const uint8_t> msg) {
  // At rate 136, from an empty buffer: 1 is buffered, 135 fills the block exactly, 7 is buffered,
  // 136 completes that block and leaves 7, 137 leaves 8, 0 returns early, 300 completes a block,
  // absorbs a whole one directly and leaves 36, then 2 and 64 bring the buffer to 102. The pieces
  // add up to 782 bytes, so the next cycle starts at a different offset and crosses the block
  // edges elsewhere.
  static constexpr size_t kPieces[] = {1, 135, 7, 136, 137, 0, 300, 2, 64};
  size_t at = 0;
  for (size_t i = 0; at < msg.size(); ++i) {
    // The cap trims the last piece to what is left. The zero entry leaves at unchanged, but i
    // still moves on, so the loop ends.
    size_t n = std::min(kPieces[i % std::size(kPieces)], msg.size() - at);
    s.Write(msg.subspan(at, n));
    at += n;
  }
  return Hex(s.Sum());
}

TEST(Keccak, PublishedAndGeneratedVectors) {
  auto v = LoadVectors("keccak256_sha3_256_vectors.json");
  ASSERT_GT(v["cases"].size(), 300u);
  // These flags fail the test if the vector file stops covering lengths 135, 136 and 137 (one
  // below, at and one above the rate) or a message of at least 2^20 bytes.
  bool saw_rate_edges[3] = {false, false, false};
  bool saw_mebibyte = false;
  for (const auto& c : v["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    Bytes msg = CaseMessage(c);
    ASSERT_EQ(msg.size(), c["len_bytes"].get<size_t>());
    std::string keccak = c["keccak256"], sha3 = c["sha3_256"];
    EXPECT_EQ(SumHex(NewKeccak256(), msg), keccak);
    EXPECT_EQ(SumHex(New256(), msg), sha3);
    EXPECT_EQ(ChunkedSumHex(NewKeccak256(), msg), keccak);
    EXPECT_EQ(Hex(Keccak256(msg)), keccak);
    if (msg.size() >= 135 && msg.size() <= 137) saw_rate_edges[msg.size() - 135] = true;
    if (msg.size() >= (1u << 20)) saw_mebibyte = true;
  }
  EXPECT_TRUE(saw_rate_edges[0] && saw_rate_edges[1] && saw_rate_edges[2]);
  EXPECT_TRUE(saw_mebibyte);
}

TEST(Keccak, Sha3ShortMessageKnownAnswers) {
  auto v = LoadVectors("sha3_256_shortmsg_kat_bytes.json");
  // Pinning the count makes a shortened vector file fail instead of passing with fewer checks.
  ASSERT_EQ(v["cases"].size(), 256u);
  for (const auto& c : v["cases"]) {
    SCOPED_TRACE(c["len_bytes"].get<int>());
    Bytes msg = FromHex(c["msg"].get<std::string>());
    EXPECT_EQ(SumHex(New256(), msg), c["sha3_256"].get<std::string>());
    EXPECT_EQ(ChunkedSumHex(New256(), msg), c["sha3_256"].get<std::string>());
  }
}

TEST(Keccak, PaddingOneShortOfTheRateIsTheSingleByte0x81) {
  // With 135 bytes buffered the padding is one byte, dsbyte ^ 0x80: Keccak's 0x81 equals
  // a 136-byte block ending in 0x81 followed by nothing, which we rebuild by hand with the
  // raw permutation.
  Bytes msg = RandomBytes(135, 7);
  uint64_t lanes[25] = {};
  Bytes block = msg;
  block.push_back(0x81);
  // 17 lanes are the 136-byte rate. The lanes start at zero, so XORing the block in simply loads
  // it before the permutation.
  KeccakAbsorbBlocks(lanes, block.data(), 1, 17);
  uint8_t out[32];
  std::memcpy(out, lanes, 32);
  EXPECT_EQ(Hex(Keccak256(msg)), Hex(out));
}

TEST(Keccak, OneCallOverSeveralPartsIsTheDigestOfTheirConcatenation) {
  Bytes all = RandomBytes(400, 11);
  struct Split {
    size_t a, b;  // parts [0,a), [a,b), [b,end)
  };
  // The splits put empty parts first, last and in pairs ({0, 0} is two empty parts, then
  // everything), and cut just before, on and just after block edges: {136, 272} gives two whole
  // blocks and 128 bytes, {135, 136} a one-byte part that completes a block.
  const Split splits[] = {{0, 0}, {0, 400}, {400, 400}, {1, 2}, {135, 136}, {136, 272}, {137, 399}};
  common::Hash want = Keccak256(all);
  for (const auto& s : splits) {
    std::span<const uint8_t> v(all);
    EXPECT_EQ(Keccak256(v.subspan(0, s.a), v.subspan(s.a, s.b - s.a), v.subspan(s.b)), want)
        << s.a << "," << s.b;
  }
  EXPECT_EQ(Keccak256(Bytes{}, all, Bytes{}), want);
  EXPECT_EQ(Keccak256Hash(all), want);
  EXPECT_EQ(Keccak256(), Keccak256(Bytes{}));
  EXPECT_EQ(Hex(Keccak256()), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
}

TEST(Keccak, SumLeavesTheStateAsItWas) {
  // 150 bytes leave one block permuted and 14 bytes buffered, so Sum has to work from both the
  // lanes and the buffer.
  Bytes a = RandomBytes(150, 1), b = RandomBytes(90, 2), ab = a;
  ab.insert(ab.end(), b.begin(), b.end());
  KeccakState s = NewKeccak256();
  s.Write(a);
  Bytes first = s.Sum();
  EXPECT_EQ(s.Sum(), first);
  EXPECT_EQ(Hex(first), Hex(Keccak256(a)));
  // Had Sum padded s itself, s would be squeezing and this Write would be fatal.
  s.Write(b);
  EXPECT_EQ(Hex(s.Sum()), Hex(Keccak256(ab)));
  // Sum appends to what it is given.
  Bytes prefix = {1, 2, 3};
  Bytes appended = s.Sum(prefix);
  ASSERT_EQ(appended.size(), 35u);
  EXPECT_EQ(Bytes(appended.begin(), appended.begin() + 3), prefix);
  EXPECT_EQ(Hex(std::span<const uint8_t>(appended).subspan(3)), Hex(Keccak256(ab)));
}

TEST(Keccak, DomainByteSeparatesKeccakFromSha3) {
  Bytes msg = RandomBytes(50, 3);
  // Both states have rate 136 and a 32-byte digest, so only the domain byte, 0x01 against 0x06,
  // can make the results differ.
  EXPECT_NE(SumHex(NewKeccak256(), msg), SumHex(New256(), msg));
  EXPECT_EQ(NewKeccak256().BlockSize(), 136u);
  EXPECT_EQ(NewKeccak256().Size(), 32u);
  // Each rate is the 200-byte state less twice the digest size: for New384, 200 - 2 * 48 = 104.
  const struct {
    KeccakState s;
    size_t rate, size;
  } params[] = {{New224(), 144, 28}, {New256(), 136, 32}, {New384(), 104, 48}, {New512(), 72, 64}};
  for (const auto& p : params) {
    EXPECT_EQ(p.s.BlockSize(), p.rate);
    EXPECT_EQ(p.s.Size(), p.size);
  }
}

// OpenSSL's SHAKE256 and SHAKE128 are this sponge with the domain byte 0x1f at rates 136
// and 168, so their output streams check Read across permutations, independently.
Bytes OpenSSLDigest(const char* name, std::span<const uint8_t> msg, size_t out_len, bool xof) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  Bytes out(out_len);
  EXPECT_NE(md, nullptr) << name;
  // ASSERT macros need a void function, so a failed fetch is recorded by EXPECT and left by hand;
  // going on would use a null digest.
  if (md == nullptr) return out;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, msg.data(), msg.size()), 1);
  unsigned int len = static_cast<unsigned int>(out_len);
  if (xof) {
    EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out_len), 1);
  } else {
    EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &len), 1);
    // out was sized by the caller, so this confirms that the named digest really has the length
    // the caller expects.
    EXPECT_EQ(len, out_len);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  return out;
}

TEST(Keccak, ReadsOfAnySizeConcatenateToTheOutputStream) {
  Bytes msg = RandomBytes(333, 5);
  for (size_t rate : {136u, 168u}) {
    SCOPED_TRACE(rate);
    Bytes want = OpenSSLDigest(rate == 136 ? "SHAKE256" : "SHAKE128", msg, 700, true);
    // 32 + 32 bytes, then 200 at once (crossing a permutation), then odd sizes.
    KeccakState s(rate, 32, 0x1f);
    s.Write(msg);
    Bytes got;
    // The sizes add up to the 700 bytes fetched from OpenSSL. At rate 136 the 200-byte read starts
    // at position 64, takes the block's last 72 bytes, permutes and stops at 128; the final 164
    // take 8, a whole block of 136 and 20 more.
    for (size_t n : {32u, 32u, 200u, 1u, 135u, 136u, 164u}) {
      Bytes piece(n);
      EXPECT_EQ(s.Read(piece), n);
      got.insert(got.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(Hex(got), Hex(want));
  }
  // Keccak-256 itself: the first 32 bytes of the stream are the digest.
  KeccakState k = NewKeccak256();
  k.Write(msg);
  Bytes head(64);
  k.Read(std::span<uint8_t>(head).subspan(0, 32));
  EXPECT_EQ(Hex(std::span<const uint8_t>(head).subspan(0, 32)), Hex(Keccak256(msg)));
}

TEST(Keccak, SumOnASqueezingStateGivesTheNextBytesWithoutAdvancing) {
  Bytes msg = RandomBytes(10, 6);
  Bytes stream = OpenSSLDigest("SHAKE256", msg, 300, true);
  KeccakState s(136, 32, 0x1f);
  s.Write(msg);
  Bytes first(120);
  s.Read(first);
  // The copy is already squeezing, so it is not padded again and goes on from position 120: 16
  // bytes finish the block and 16 come after a permutation that s itself does not see.
  Bytes sum = s.Sum();
  EXPECT_EQ(Hex(sum), Hex(std::span<const uint8_t>(stream).subspan(120, 32)));
  EXPECT_EQ(s.Sum(), sum);
  Bytes next(32);
  s.Read(next);
  EXPECT_EQ(next, sum);
}

TEST(Keccak, CloneIsIndependentAndResetStartsOver) {
  Bytes a = RandomBytes(200, 8), b = RandomBytes(70, 9);
  KeccakState s = NewKeccak256();
  // Cloning with one block absorbed and 14 bytes buffered means that a clone sharing or losing
  // either part would give a wrong digest below.
  s.Write(std::span<const uint8_t>(a).subspan(0, 150));
  KeccakState c = s.Clone();
  c.Write(b);
  s.Write(std::span<const uint8_t>(a).subspan(150));
  EXPECT_EQ(Hex(s.Sum()), Hex(Keccak256(a)));
  EXPECT_EQ(Hex(c.Sum()), Hex(Keccak256(std::span<const uint8_t>(a).subspan(0, 150), b)));

  // A clone of a squeezing state continues the stream from the same position.
  Bytes x(40), y(40);
  s.Read(x);
  KeccakState sc = s.Clone();
  // x is overwritten, so the comparison is between stream bytes 40 to 79 as read from s and from
  // its clone.
  s.Read(x);
  sc.Read(y);
  EXPECT_EQ(x, y);

  // s is squeezing by now; without Reset the next Write would end the program.
  s.Reset();
  s.Write(b);
  EXPECT_EQ(Hex(s.Sum()), Hex(Keccak256(b)));
  EXPECT_EQ(s.BlockSize(), 136u);
}

TEST(KeccakDeathTest, WriteAfterReadIsFatal) {
  KeccakState s = NewKeccak256();
  Bytes out(32);
  s.Read(out);
  // The statement runs in a child process, so its exit does not stop the test run. The text is
  // matched against what the child prints to stderr.
  EXPECT_DEATH(s.Write(Bytes{1}), "sha3: write to sponge after read");
}

TEST(Keccak, Sha3FamilyAgreesWithOpenSSL) {
  const struct {
    KeccakState (*make)();
    const char* name;
  } fns[] = {
      {New224, "SHA3-224"}, {New256, "SHA3-256"}, {New384, "SHA3-384"}, {New512, "SHA3-512"}};
  for (const auto& f : fns) {
    // The lengths sit one below, at and one above the rates 72, 104 and 144, where padding moves
    // from one byte to a whole extra block; 1000 and 5000 span many blocks.
    for (size_t n : {0u, 1u, 71u, 72u, 73u, 103u, 104u, 105u, 143u, 144u, 145u, 1000u, 5000u}) {
      SCOPED_TRACE(std::string(f.name) + " " + std::to_string(n));
      Bytes msg = RandomBytes(n, static_cast<uint32_t>(n));
      KeccakState s = f.make();
      Bytes want = OpenSSLDigest(f.name, msg, s.Size(), false);
      EXPECT_EQ(SumHex(s, msg), Hex(want));
      EXPECT_EQ(ChunkedSumHex(f.make(), msg), Hex(want));
    }
  }
}

TEST(Keccak, Sha3_256AgreesWithTheOpensslProgramOnRandomFiles) {
  if (!testkit::HaveProgram("openssl")) GTEST_SKIP() << "openssl not installed";
  testkit::TempDir dir;
  // 100003 bytes are 735 blocks and 43 bytes, and 2^20 are 7710 blocks and 16, so both long inputs
  // also end in a partial block.
  for (size_t n : {0u, 1u, 135u, 136u, 137u, 4096u, 100003u, 1u << 20}) {
    SCOPED_TRACE(n);
    Bytes data = RandomBytes(n, static_cast<uint32_t>(n) + 100);
    auto path = dir.path() / ("random_" + std::to_string(n) + ".bin");
    testkit::WriteFile(path, std::string(data.begin(), data.end()));
    auto r = testkit::Run({"openssl", "dgst", "-sha3-256", "-r", path.string()});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // "-r" prints "<digest> *<file>".
    EXPECT_EQ(r.output.substr(0, 64), SumHex(New256(), data));
  }
}

}  // namespace
}  // namespace corvex::crypto
