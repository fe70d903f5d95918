#include "chain/crypto/cipher/aes_stream.h"

#include <gtest/gtest.h>

#include <numeric>

#include "chain/crypto/cipher/aes_ctr.h"
#include "platform/testkit/testkit.h"

namespace corvex::crypto {
namespace {

using corvex::testkit::HexToBytes;

// A key stream used in uneven pieces gives what one call over the whole gives, for both
// key sizes, and across the 2^128 counter wrap.
TEST(AesStream, PiecesMatchOneShot) {
  std::vector<uint8_t> msg(1000);
  std::iota(msg.begin(), msg.end(), 0);
  const struct {
    size_t key_len;
    uint8_t iv_fill;
  } cases[] = {{16, 0}, {32, 0}, {32, 0xff}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key_len);
    std::vector<uint8_t> key(c.key_len, 0x42), iv(16, c.iv_fill);
    auto whole = AesCtrXor(key, iv, msg);
    ASSERT_TRUE(whole);
    auto s = AesCtrStream::New(key, iv);
    ASSERT_TRUE(s);
    std::vector<uint8_t> out = msg;
    size_t pos = 0;
    for (size_t step : {1, 15, 16, 17, 3, 200, 748}) {
      s->XorInPlace(std::span(out).subspan(pos, step));
      pos += step;
    }
    ASSERT_EQ(pos, msg.size());
    EXPECT_EQ(out, *whole);
  }
  EXPECT_FALSE(AesCtrStream::New(std::vector<uint8_t>(24), std::vector<uint8_t>(16)));
  EXPECT_FALSE(AesCtrStream::New(std::vector<uint8_t>(32), std::vector<uint8_t>(8)));
}

TEST(AesStream, KnownAnswers) {
  // FIPS-197 appendix C.3: AES-256 of one block.
  auto b =
      AesBlock::New(HexToBytes("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
  ASSERT_TRUE(b);
  auto in = HexToBytes("00112233445566778899aabbccddeeff");
  std::vector<uint8_t> out(16);
  b->Encrypt(in.data(), out.data());
  EXPECT_EQ(corvex::testkit::BytesToHex(out), "8ea2b7ca516745bfeafc49904b496089");
  b->Encrypt(out.data(), out.data());  // in place, and a second block alike
  EXPECT_NE(corvex::testkit::BytesToHex(out), "8ea2b7ca516745bfeafc49904b496089");
  EXPECT_FALSE(AesBlock::New(std::vector<uint8_t>(20)));

  // The "aes1" case of the public crypto vectors: AES-256-CTR from a zero counter.
  auto s = AesCtrStream::New(
      HexToBytes("abb51256c1324a1350598653f46aa3ad693ac3cf5d05f36eba3f495a1f51590f"),
      std::vector<uint8_t>(16));
  ASSERT_TRUE(s);
  auto c = HexToBytes("84a727bc81fa4b13947dc9728b88fd08");
  s->XorInPlace(c);
  EXPECT_EQ(corvex::testkit::BytesToHex(c), "000102030405060708090a0b0c0d0e0f");
}

}  // namespace
}  // namespace corvex::crypto
