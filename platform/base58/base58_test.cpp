/*
 * Checks Encode and Decode against fixed vectors in both directions, against text that must be
 * refused, and against a separate GMP conversion on random bytes.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include <gmpxx.h>

#include "platform/base58/base58.h"
#include "platform/testkit/testkit.h"

namespace corvex::base58 {
namespace {

using corvex::testkit::FromHex;
using corvex::testkit::ToHex;

const auto& Bytes = corvex::testkit::HexToBytes;

TEST(Base58, KnownVectors) {
  struct Case {
    const char* hex;
    const char* text;
  };
  // The multibase test vectors, the Bitcoin set, and the peer IDs of the wire reference.
  const Case cases[] = {
      {"", ""},
      {"00", "1"},
      {"0000", "11"},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"00000000000000000000", "1111111111"},
      {"000000287fb4cd", "111233QC4"},
      {"572e4794", "3EFU7m"},
      {"10c8511e", "Rt5zm"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
      {"516b6fcd0f", "ABnLTmg"},
      {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
      {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"0024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e",
       "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"},
      {"12209dff3b17d74cf4d38a50d8b6383e92d181a10395a5e73a726dcccbd21bf6f0b9",
       "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"},
      {"002508021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99",
       "16Uiu2HAmLhLvBoYaoZfaMUKuibM6ac163GwKY74c5kiSLg5KvLpY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Encode(Bytes(c.hex)), c.text);
    auto d = Decode(c.text);
    ASSERT_TRUE(d);
    EXPECT_EQ(ToHex(std::string(d->begin(), d->end())), c.hex);
  }
}

TEST(Base58, RejectsCharactersOutsideTheAlphabet) {
  // "\xff" is negative where char is signed, so it tests the cast before the table lookup. "1-"
  // puts the bad character right after the counted leading ones.
  for (const char* bad : {"0", "O", "I", "l", "12D3 Koo", "abc+", "Qm\n", "\xff", "1-"}) {
    SCOPED_TRACE(bad);
    auto d = Decode(bad);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().Is(kErrInvalidCharacter));
  }
}

// An independent computation: the value as one big integer, through GMP.
TEST(Base58, MatchesBigIntegerConversionOnRandomInputs) {
  const std::string alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  // The fixed seed repeats the same inputs on each run, so a failure can be reproduced.
  std::mt19937_64 rng(58);
  for (int iter = 0; iter < 2000; iter++) {
    std::vector<uint8_t> data(rng() % 90);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    // Random data seldom starts with a zero byte, so up to three are forced in. The count is taken
    // again below, since the data may be shorter than that or have further zeros of its own.
    size_t zeros = rng() % 4;
    for (size_t i = 0; i < zeros && i < data.size(); i++) data[i] = 0;
    size_t lead = 0;
    while (lead < data.size() && data[lead] == 0) lead++;
    mpz_class v = 0;
    for (uint8_t b : data) v = v * 256 + b;
    std::string want;
    // Digits come out least significant first, and a zero value gives none. The ones go on last so
    // that the reversal brings them to the front: bytes 00 61 build "g21", which turns into "12g".
    while (v > 0) {
      mpz_class r = v % 58;
      want.push_back(alphabet[r.get_ui()]);
      v /= 58;
    }
    want.append(lead, '1');
    std::reverse(want.begin(), want.end());
    ASSERT_EQ(Encode(data), want);
    // Decoding the GMP text rather than Encode's output keeps the two checks independent.
    auto back = Decode(want);
    ASSERT_TRUE(back);
    ASSERT_EQ(*back, data);
  }
}

}  // namespace
}  // namespace corvex::base58
