/*
 * Checks the 2048-bit bloom filter from several sides: adding and testing entries, the raw byte
 * and big-number views, and the text and RLP forms. An entry is a number, so the tests write it as
 * hex, turn it into bytes and then pass it either as an mpz_class through FromBytes or as bytes to
 * TestBytes and bloom9. Both routes must set and find the same bits. The last two tests pin the
 * actual bit positions, one against a Node peer when it is installed and one against fixed
 * numbers.
 */
#include "chain/core/bloom.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chain/common/hexutil.h"
#include "platform/testkit/testkit.h"

namespace corvex::core {
namespace {

using testkit::BytesToHex;
using testkit::HexToBytes;

// Reads the bytes as a big-endian unsigned number, so 01 2c becomes 300 and leading zeros vanish.
// An empty vector skips the import and leaves the value 0.
mpz_class FromBytes(const std::vector<uint8_t>& b) {
  mpz_class v;
  if (!b.empty()) mpz_import(v.get_mpz_t(), b.size(), 1, 1, 1, 0, b.data());
  return v;
}

// A success becomes the empty text, so one comparison checks both the outcome and the message.
std::string Err(const Status& st) { return st ? "" : st.error().message(); }

// Entries as their minimal big-endian bytes (an empty string is the number 0).
const char* const kEntries[] = {
    "",
    "01",
    "ff",
    "0100",
    "5a8b8e3e0b8a6a1ef5b1fa8a2d0d3a3ff9a29dfe",                          // an address-sized entry
    "ddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef",  // a topic
};

TEST(BloomTest, AddedEntriesTestTrueWithOrWithoutLeadingZeros) {
  Bloom b{};
  for (const char* e : kEntries) b.Add(FromBytes(HexToBytes(e)));
  for (const char* e : kEntries) {
    std::vector<uint8_t> bytes = HexToBytes(e);
    EXPECT_TRUE(b.Test(FromBytes(bytes))) << e;
    EXPECT_TRUE(b.TestBytes(bytes)) << e;
    // Zeros in front do not change the number, so 01 and 00 01 must hit the same bits. For the
    // empty entry the padded form is nothing but zeros, which is still the number 0.
    for (size_t zeros : {1, 2, 5}) {
      std::vector<uint8_t> padded(zeros, 0);
      padded.insert(padded.end(), bytes.begin(), bytes.end());
      EXPECT_TRUE(b.TestBytes(padded)) << zeros << " zeros before " << e;
    }
  }
  // A negative number is added and tested by its magnitude.
  Bloom n{};
  // 300 is 0x012c (1 × 256 + 44), so the number and the byte form below both look for the
  // magnitude of -300.
  n.Add(mpz_class(-300));
  EXPECT_TRUE(n.Test(300));
  EXPECT_TRUE(n.TestBytes(HexToBytes("012c")));
}

TEST(BloomTest, EmptyBloomAndAbsentEntriesTestFalse) {
  Bloom zero{};
  for (const char* e : kEntries) {
    EXPECT_FALSE(zero.TestBytes(HexToBytes(e))) << e;
    EXPECT_FALSE(zero.Test(FromBytes(HexToBytes(e)))) << e;
  }
  // One entry sets one to three bits; entries not added are not all found.
  Bloom one{};
  one.Add(1);
  int bits = 0;
  // The count may be below three because bit positions picked for one entry can coincide, and
  // setting a bit twice leaves it set once.
  for (uint8_t byte : one) bits += __builtin_popcount(byte);
  EXPECT_GE(bits, 1);
  EXPECT_LE(bits, 3);
  int hits = 0;
  // A bloom may report entries that were never added, but the hash is fixed, so this range gives
  // the same result on every run.
  for (int i = 2; i < 200; ++i) hits += one.Test(i) ? 1 : 0;
  EXPECT_EQ(hits, 0);
  // bloom9 of an entry is exactly what Add sets in an empty bloom.
  EXPECT_EQ(one.Big(), bloom9(HexToBytes("01")));
}

TEST(BloomTest, SetBytesIsRightAligned) {
  Bloom b;
  // The non-zero fill makes untouched bytes visible: SetBytes must write just the tail and must
  // not clear what lies in front of it.
  b.fill(0xaa);
  b.SetBytes(std::vector<uint8_t>{0x01, 0x02});
  for (size_t i = 0; i < 254; ++i) ASSERT_EQ(b[i], 0xaa) << i;
  EXPECT_EQ(b[254], 0x01);
  EXPECT_EQ(b[255], 0x02);

  // An empty input has no bytes to place, so the earlier tail stays.
  b.SetBytes({});
  EXPECT_EQ(b[255], 0x02);
  std::vector<uint8_t> full(256);
  // Every position gets a different value from 0 to 255, so a shifted or reversed copy would show.
  for (size_t i = 0; i < full.size(); ++i) full[i] = static_cast<uint8_t>(i);
  b.SetBytes(full);
  EXPECT_EQ(b.Bytes(), full);
  EXPECT_EQ(b.Big(), FromBytes(full));
}

TEST(BloomTest, SetBytesOfMoreThan256BytesIsFatal) {
  Bloom b{};
  // The call ends the process, so gtest runs it in a child and checks the exit code and the text
  // on stderr. The message gives the capacity first, then the size received.
  EXPECT_EXIT(b.SetBytes(std::vector<uint8_t>(257, 1)), ::testing::ExitedWithCode(1),
              "bloom bytes too big 256 257");
}

TEST(BloomTest, BigAndBytes) {
  Bloom b{};
  EXPECT_EQ(b.Big(), 0);
  // The last byte holds the lowest bits and the first byte the highest. The top bit of b[0] is
  // therefore number 255 × 8 + 7 = 2047, which is the power of two expected below.
  b[255] = 1;
  b[0] = 0x80;
  mpz_class want = 1;
  want += mpz_class(1) << 2047;
  EXPECT_EQ(b.Big(), want);
  std::vector<uint8_t> copy = b.Bytes();
  copy[255] = 9;
  EXPECT_EQ(b[255], 1);  // a copy
}

TEST(BloomTest, TextFormRoundTripsAndRefusesOtherLengths) {
  Bloom zero{};
  const std::string zero_text = "0x" + std::string(512, '0');
  EXPECT_EQ(zero.MarshalText(), zero_text);
  Bloom back;
  // Starting from non-zero bytes proves that decoding overwrites the old content, zeros included.
  back.fill(0x11);
  ASSERT_EQ(Err(back.UnmarshalText(zero_text)), "");
  EXPECT_EQ(back, zero);

  Bloom some{};
  some.Add(12345);
  // Forces letter digits at the front, so the lower-case output and the upper-case input below are
  // really exercised.
  some[0] = 0xAB;
  std::string text = some.MarshalText();
  EXPECT_EQ(text.substr(0, 4), "0xab");
  ASSERT_EQ(Err(back.UnmarshalText(text)), "");
  EXPECT_EQ(back, some);
  std::string upper = "0x" + text.substr(2);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The loop also turned the prefix into 0X. It is put back so that this case varies the digits
  // alone.
  upper[1] = 'x';
  ASSERT_EQ(Err(back.UnmarshalText(upper)), "");
  EXPECT_EQ(back, some);

  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {std::string(512, '0'), "hex string without 0x prefix"},
      {"0x" + std::string(511, '0'), "hex string of odd length"},
      {"0x" + std::string(510, '0'), "hex string has length 510, want 512 for Bloom"},
      {"0x" + std::string(514, '0'), "hex string has length 514, want 512 for Bloom"},
      {"0x", "hex string has length 0, want 512 for Bloom"},
      {"0x" + std::string(511, '0') + "g", "invalid hex string"},
  };
  // Each refused text is decoded into a filled bloom, which must come out unchanged. A decoder
  // that wrote bytes before finding the bad last digit would fail here.
  for (const Case& c : cases) {
    Bloom b = some;
    EXPECT_EQ(Err(b.UnmarshalText(c.text)), c.want) << c.text.size();
    EXPECT_EQ(b, some);
  }
}

TEST(BloomTest, RLPIsThe256ByteString) {
  Bloom b{};
  b.Add(7);
  auto enc = rlp::EncodeToBytes(b);
  ASSERT_TRUE(enc);
  // RLP writes a string longer than 55 bytes as 0xb7 plus the number of length bytes, then the
  // length, then the data. For 256 bytes that is b9 01 00 and the content, 3 + 256 = 259 bytes.
  ASSERT_EQ(enc->size(), 259u);
  EXPECT_EQ(BytesToHex(std::vector<uint8_t>(enc->begin(), enc->begin() + 3)), "b90100");
  Bloom back{};
  ASSERT_EQ(Err(rlp::DecodeBytes(*enc, &back)), "");
  EXPECT_EQ(back, b);

  // In order: a string of 255 bytes, an empty string, an empty list and a string of 257 bytes.
  // Each is valid RLP, so it is the size or kind that must be refused.
  for (const std::string& hex : std::vector<std::string>{"b8ff" + std::string(510, '0'), "80", "c0",
                                                         "b90101" + std::string(514, '0')}) {
    Bloom x{};
    EXPECT_FALSE(rlp::DecodeBytes(HexToBytes(hex), &x)) << hex.substr(0, 6);
  }
}

// The entry bits against an independent Keccak-256 and bit placement (ethers, in Node).
TEST(BloomTest, Bloom9AgreesWithEthersKeccak) {
  if (!testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  std::vector<std::string> entries(std::begin(kEntries), std::end(kEntries));
  // Values from 65536 up, reached at i = 8, print as five digits. The next loop puts a zero in
  // front of these, since HexToBytes needs whole bytes.
  for (int i = 0; i < 40; ++i) entries.push_back(fmt::format("{:x}", 0x1000 + i * 7919));
  for (std::string& e : entries) {
    if (e.size() % 2) e = "0" + e;
  }
  nlohmann::json req = {{"bloom", entries}};
  auto res = testkit::RunNode("core_votes_oracle.mjs", {}, req.dump());
  ASSERT_EQ(res.exit_code, 0) << res.output;
  auto out = nlohmann::json::parse(res.output);
  ASSERT_EQ(out["bloom9"].size(), entries.size());

  Bloom all{};
  for (size_t i = 0; i < entries.size(); ++i) {
    std::vector<uint8_t> bytes = HexToBytes(entries[i]);
    Bloom single{};
    single.Add(FromBytes(bytes));
    EXPECT_EQ(single.MarshalText(), out["bloom9"][i]) << entries[i];
    std::vector<uint8_t> bits(256);
    mpz_class v = bloom9(bytes);
    size_t n = 0;
    // mpz_export writes no leading zero bytes, so the start is moved right by the missing count. A
    // number of 1784 bits takes 223 bytes and starts at index 33, which leaves the zeros in front
    // that the 256-byte text needs.
    mpz_export(bits.data() + 256 - (mpz_sizeinbase(v.get_mpz_t(), 2) + 7) / 8, &n, 1, 1, 1, 0,
               v.get_mpz_t());
    EXPECT_EQ("0x" + BytesToHex(bits), out["bloom9"][i]) << entries[i];
    // Gathers all entries in one bloom, whose bits must equal the peer's combined result.
    all.Add(FromBytes(bytes));
  }
  EXPECT_EQ(all.MarshalText(), out["bloom"]);
}

// Bit numbers computed once with ethers' keccak256, so the check runs without Node too.
TEST(BloomTest, Bloom9FixedValues) {
  struct Case {
    const char* entry;
    std::vector<unsigned> bits;
  } cases[] = {
      {"", {1490, 1537, 1783}},
      {"01", {2023, 375, 1821}},
      {"ddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef", {1443, 481, 1060}},
      {"5a8b8e3e0b8a6a1ef5b1fa8a2d0d3a3ff9a29dfe", {240, 1853, 377}},
  };
  for (const Case& c : cases) {
    mpz_class want;
    // Bits count from the low end of the number. Bit 1490 is bit 2 of the byte 186 places before
    // the last, so it appears as 0x04 in byte 69 of the bloom.
    for (unsigned bit : c.bits) mpz_setbit(want.get_mpz_t(), bit);
    EXPECT_EQ(bloom9(HexToBytes(c.entry)), want) << c.entry;
    Bloom b{};
    b.Add(FromBytes(HexToBytes(c.entry)));
    EXPECT_EQ(b.Big(), want) << c.entry;
  }
}

}  // namespace
}  // namespace corvex::core
