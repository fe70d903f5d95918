// Hash and Address: right alignment, hex conversions, EIP-55, text and JSON decoding with
// their exact errors, formatting verbs, database scan, and the random generator.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "chain/common/address.h"
#include "chain/common/big_forms.h"
#include "chain/common/hash.h"
#include "chain/common/hex.h"
#include "chain/common/hexutil.h"
#include "platform/testkit/testkit.h"

namespace corvex::common {
namespace {

using B = std::vector<uint8_t>;

// Parentheses pick the count-and-value constructor: Repeat(0, 31) is 31 zero bytes, where braces
// would make the two-element list {n, v}.
B Repeat(uint8_t v, size_t n) { return B(n, v); }
// Copies a Hash or an Address into a plain vector, so that it compares directly with the byte
// strings built by Repeat and Concat.
template <typename A>
B Of(const A& arr) {
  return B(arr.begin(), arr.end());
}
// The first argument is taken by value, so the bytes are appended to a copy and a caller's named
// vector stays as it was.
B Concat(B a, const B& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(HexConversions, LenientForms) {
  const struct {
    const char* fn;
    std::string in;
    B want;
  } cases[] = {
      {"Hex2Bytes", "12zz34", {0x12}},
      {"Hex2Bytes", "0aBc", {0x0a, 0xbc}},
      {"Hex2Bytes", "123", {0x12}},  // a trailing single digit is dropped
      {"Hex2Bytes", "", {}},
      {"Hex2Bytes", "z1", {}},
      {"FromHex", "0x", {}},
      {"FromHex", "0X0aBc", {0x0a, 0xbc}},
      {"FromHex", "abc", {0x0a, 0xbc}},  // odd: one "0" in front
      {"FromHex", "0x1", {0x01}},
      {"FromHex", "0", {0x00}},
      {"FromHex", "x1", {}},  // no prefix: "0x1" after padding fails at the first pair
  };
  for (const auto& c : cases) {
    // Any name other than "FromHex" runs Hex2Bytes, so a misspelt fn in a new row would quietly
    // test the other function.
    B got = std::string(c.fn) == "FromHex" ? FromHex(c.in) : Hex2Bytes(c.in);
    EXPECT_EQ(got, c.want) << c.fn << "(" << c.in << ")";
  }
  EXPECT_EQ(Bytes2Hex(B{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(Bytes2Hex(B{}), "");
}

TEST(Hash, ConstructorsAlignRight) {
  EXPECT_EQ(BytesToHash(B{0x01}), BytesToHash(Concat(Repeat(0, 31), {0x01})));
  // 70 digits give 35 bytes, three more than a Hash holds. The marker 0x42 sits at index 3, the
  // first byte that has to survive, so keeping the first 32 bytes, or cutting one place too early,
  // would fail the comparison.
  B h35 = FromHex(std::string(70, '7'));
  ASSERT_EQ(h35.size(), 35u);
  h35[3] = 0x42;
  Hash h = BytesToHash(h35);
  EXPECT_EQ(Of(h), B(h35.begin() + 3, h35.end()));
  EXPECT_EQ(HexToHash("0x" + std::string(70, 'a')), BytesToHash(Repeat(0xaa, 35)));

  // SetBytes keeps the leading bytes; the constructor zeroes them.
  Hash ff;
  // Starting from 0xff makes the untouched bytes visible. On a zeroed Hash, SetBytes and the
  // constructor would give the same result and the test would not tell them apart.
  ff.fill(0xff);
  ff.SetBytes(B{0x01});
  EXPECT_EQ(B(ff.begin(), ff.end()), Concat(Repeat(0xff, 31), {0x01}));
  EXPECT_EQ(Of(BytesToHash(B{0x01})), Concat(Repeat(0, 31), {0x01}));

  // Base 0 lets GMP read the "0x" after the sign, so v is -258. The checks below show that the
  // sign is dropped: v and -v give the same Hash, and Big() returns +258.
  mpz_class v("-0x0102", 0);
  EXPECT_EQ(BigToHash(v), BigToHash(-v));
  EXPECT_EQ(BigToHash(v).Hex(), "0x" + std::string(60, '0') + "0102");
  EXPECT_TRUE(BigToHash(0).IsEmpty());
  EXPECT_EQ(BigToHash(v).Big(), 0x0102);
  mpz_class big;
  mpz_ui_pow_ui(big.get_mpz_t(), 2, 300);
  EXPECT_TRUE(BigToHash(big).IsEmpty());  // only the low 32 bytes, which are zero
}

TEST(Hash, TextForms) {
  Hash h{};
  // The bytes run from 1 to 32 without a repeat, so reversed, shifted or skipped bytes would show
  // in every expected text below.
  for (int i = 0; i < 32; ++i) h[i] = static_cast<uint8_t>(i + 1);
  std::string digits = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
  EXPECT_EQ(h.Hex(), "0x" + digits);
  EXPECT_EQ(h.String(), h.Hex());
  EXPECT_EQ(h.MarshalText(), h.Hex());
  // The short form joins the first three and the last three bytes with a single ellipsis
  // character, U+2026, and has no "0x".
  EXPECT_EQ(h.TerminalString(), "010203\u20261e1f20");
  EXPECT_EQ(h.Bytes(), B(h.begin(), h.end()));
  EXPECT_FALSE(h.IsEmpty());
  EXPECT_TRUE(Hash{}.IsEmpty());

  // The format letters over the bytes.
  EXPECT_EQ(fmt::format("{:x}", h), digits);
  EXPECT_EQ(fmt::format("{:X}", h),
            "0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20");
  // The letter s writes the 32 bytes as they are, control characters included, so the expected
  // string is built from the bytes and not typed out.
  EXPECT_EQ(fmt::format("{:s}", h), std::string(h.begin(), h.end()));
  std::string list =
      "[1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 "
      "30 31 32]";
  EXPECT_EQ(fmt::format("{}", h), list);
  EXPECT_EQ(fmt::format("{:v}", h), list);
  EXPECT_EQ(fmt::format("{:d}", h), list);
  EXPECT_EQ(FormatHash(h, 'x'), digits);
  EXPECT_EQ(fmt::format("{:>80x}", h), digits);  // width and flags are dropped
  // Five characters are compared: the opening quote and the escape \x01 of the first byte, which
  // is not printable.
  EXPECT_EQ(fmt::format("{:q}", h).substr(0, 5), "\"\\x01");
  nlohmann::json j = h;
  EXPECT_EQ(j.dump(), "\"0x" + digits + "\"");
}

// Text and JSON decoding of the fixed-size types, every error in the order it is checked.
TEST(FixedDecoding, HashAndAddressErrors) {
  const std::string h64(64, 'a');
  // In each row, address picks the type and json picks the decoder. Text rows expect the short
  // type name ("Hash") and JSON rows the qualified one ("common.Hash"), because each decoder
  // passes its own name into the message.
  const struct {
    bool address, json;
    std::string in;
    std::string error;  // empty: accepted
  } cases[] = {
      {false, false, "0x" + h64, ""},
      {false, false, "0X" + std::string(64, 'A'), ""},
      {false, false, "", "hex string has length 0, want 64 for Hash"},
      {false, false, h64, "hex string without 0x prefix"},
      {false, false, "0x" + std::string(63, 'a'), "hex string of odd length"},
      {false, false, "0x" + std::string(62, 'a'), "hex string has length 62, want 64 for Hash"},
      {false, false, "0x" + std::string(63, 'a') + "g", "invalid hex string"},
      {false, false, "0x" + std::string(66, 'a'), "hex string has length 66, want 64 for Hash"},
      // The length is checked before the digits.
      {false, false, "0x" + std::string(62, 'z'), "hex string has length 62, want 64 for Hash"},
      {false, true, "\"0x" + h64 + "\"", ""},
      {false, true, "\"0x" + std::string(62, 'a') + "\"",
       "hex string has length 62, want 64 for common.Hash"},
      {false, true, "\"" + h64 + "\"",
       "json: cannot unmarshal hex string without 0x prefix into value of type common.Hash"},
      {false, true, "\"0x" + std::string(63, 'a') + "g\"",
       "json: cannot unmarshal invalid hex string into value of type common.Hash"},
      {false, true, "12", "json: cannot unmarshal non-string into value of type common.Hash"},
      {false, true, "null", "json: cannot unmarshal non-string into value of type common.Hash"},
      {false, true, "\"", "json: cannot unmarshal non-string into value of type common.Hash"},
      {true, false, "0x" + std::string(40, 'b'), ""},
      {true, false, "0x" + std::string(38, 'b'), "hex string has length 38, want 40 for Address"},
      {true, false, "bb", "hex string without 0x prefix"},
      {true, true, "\"0x" + std::string(42, 'b') + "\"",
       "hex string has length 42, want 40 for common.Address"},
      {true, true, "[]", "json: cannot unmarshal non-string into value of type common.Address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Both values start with a pattern that no accepted row decodes to, so a write that should not
    // happen and a write that is missing both show up.
    Hash h;
    h.fill(0x11);
    Address a;
    a.fill(0x22);
    Status st;
    if (c.address) {
      st = c.json ? a.UnmarshalJSON(c.in) : a.UnmarshalText(c.in);
    } else {
      st = c.json ? h.UnmarshalJSON(c.in) : h.UnmarshalText(c.in);
    }
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      // One expected value per type serves all accepted rows, so a new accepted row has to spell
      // its Hash with the digit a (either case) and its Address with b.
      if (c.address)
        EXPECT_EQ(a, BytesToAddress(Repeat(0xbb, 20)));
      else
        EXPECT_EQ(h, BytesToHash(Repeat(0xaa, 32)));
      continue;
    }
    // This has to be an ASSERT, because error() on the next line may be read only when there is no
    // value.
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.error);
    // A failed decoding leaves the value as it was.
    Hash h0;
    h0.fill(0x11);
    Address a0;
    a0.fill(0x22);
    EXPECT_EQ(h, h0);
    EXPECT_EQ(a, a0);
  }
  // Type mismatches compare as such, and the inner decoding error as itself.
  Hash h;
  EXPECT_TRUE(h.UnmarshalJSON("5").error().Is(hexutil::ErrJSONType));
  EXPECT_TRUE(h.UnmarshalText("0x" + std::string(63, 'a') + "g").error() == hexutil::ErrSyntax);
}

TEST(FixedDecoding, ThroughNlohmannJson) {
  Hash want = BytesToHash(Repeat(0xcd, 32));
  nlohmann::json j = nlohmann::json::parse(R"({"h": ")" + want.Hex() + R"(", "bad": 5})");
  EXPECT_EQ(j["h"].get<Hash>(), want);
  // The exception's what() puts the library's own prefix with the error id before the message, so
  // the text is searched for and not compared whole.
  try {
    (void)j["bad"].get<Hash>();
    ADD_FAILURE() << "no error";
  } catch (const nlohmann::json::type_error& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "json: cannot unmarshal non-string into value of type common.Hash"),
              std::string::npos);
  }
  Address a = BytesToAddress(Repeat(0xab, 20));
  nlohmann::json ja = a;
  // The expected text comes from Bytes2Hex and not from Hex(), since JSON carries lower-case
  // digits while Hex() applies the EIP-55 capitals.
  EXPECT_EQ(ja.get<std::string>(), "0x" + Bytes2Hex(Repeat(0xab, 20)));
  EXPECT_EQ(ja.get<Address>(), a);
}

TEST(Address, ConstructorsAndForms) {
  EXPECT_EQ(Of(HexToAddress("0x1234")), Concat(Repeat(0, 18), {0x12, 0x34}));
  // "abc" has no prefix and an odd digit count, so it is read as "0abc", which gives the two bytes
  // 0x0a and 0xbc behind 18 zeros.
  EXPECT_EQ(Of(HexToAddress("abc")), Concat(Repeat(0, 18), {0x0a, 0xbc}));
  mpz_class big;
  // 2^200 lies above the 160 bits of an Address, and its low 20 bytes are all zero, so cropping
  // leaves the empty address.
  mpz_ui_pow_ui(big.get_mpz_t(), 2, 200);
  EXPECT_TRUE(BigToAddress(big).IsEmpty());
  EXPECT_EQ(BigToAddress(-mpz_class(0x1234)), HexToAddress("0x1234"));
  Address a = HexToAddress("0x00000000000000000000000000000000deadbeef");
  EXPECT_EQ(a.Big(), mpz_class(0xdeadbeef));
  EXPECT_EQ(a.Hash(), BytesToHash(a));
  // Widening an Address to a Hash puts 12 zero bytes in front, 12 + 20 = 32, and keeps the address
  // in the low end.
  EXPECT_EQ(Of(a.Hash()), Concat(Repeat(0, 12), Of(a)));
  EXPECT_EQ(Address{}.Hex(), "0x" + std::string(40, '0'));
  EXPECT_TRUE(Address{}.IsEmpty());
  Address ff;
  ff.fill(0xff);
  ff.SetBytes(B{1, 2});
  EXPECT_EQ(B(ff.begin(), ff.end()), Concat(Repeat(0xff, 18), {1, 2}));
}

TEST(Address, Eip55Vectors) {
  std::vector<std::string> checksummed;
  auto cases = nlohmann::json::parse(
      testkit::ReadFile(testkit::VectorPath("secp256k1/eip55_test_cases.json")));
  for (const auto& g : cases["groups"]) {
    for (const auto& a : g["addresses"]) checksummed.push_back(a);
  }
  // Without this count, a vector file that lost its entries would leave the loops below with less
  // to check, and the test would still pass.
  ASSERT_EQ(checksummed.size(), 8u);
  auto generated = nlohmann::json::parse(
      testkit::ReadFile(testkit::VectorPath("secp256k1/eip55_generated.json")));
  for (const auto& c : generated["cases"]) {
    checksummed.push_back(c["checksummed"]);
    EXPECT_EQ(HexToAddress(c["lowercase"].get<std::string>()).Hex(), c["checksummed"]);
  }
  for (const auto& want : checksummed) {
    SCOPED_TRACE(want);
    // The lower-case input carries no checksum, so the capitals that Hex() returns must be worked
    // out from the address itself.
    std::string lower = want;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
    lower[1] = 'x';
    Address a = HexToAddress(lower);
    EXPECT_EQ(a.Hex(), want);
    EXPECT_EQ(a.String(), want);
    EXPECT_EQ(fmt::format("{}", a), want);
    EXPECT_EQ(a.MarshalText(), lower);  // the JSON form has no checksum capitals
    nlohmann::json j = a;
    EXPECT_EQ(j.get<std::string>(), lower);
    Address back;
    ASSERT_TRUE(back.UnmarshalText(want).has_value());  // capitals decode as hex
    EXPECT_EQ(back, a);
  }
}

TEST(FixedDecoding, DatabaseScan) {
  Hash h;
  h.fill(7);
  // The accepted row is a byte string of exactly 32 bytes. The 32-character string has the right
  // length and is still refused for its type, and the empty DBValue is reported as <nil>.
  const struct {
    DBValue src;
    std::string error;
  } cases[] = {
      {B(32, 9), ""},
      {B(31, 9), "can't scan []byte of len 31 into Hash, want 32"},
      {std::string(32, 'x'), "can't scan string into Hash"},
      {int64_t{5}, "can't scan int64 into Hash"},
      {DBValue{}, "can't scan <nil> into Hash"},
  };
  for (const auto& c : cases) {
    // Every row scans into a fresh copy of h, so the 9s written by the accepted row cannot reach
    // the unchanged check of a later one.
    Hash got = h;
    Status st = got.Scan(c.src);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value());
      EXPECT_EQ(got, BytesToHash(B(32, 9)));
      EXPECT_EQ(got.Value(), B(32, 9));
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_EQ(got, h);
    }
  }
  Address a;
  EXPECT_EQ(a.Scan(B(21, 1)).error().message(),
            "can't scan []byte of len 21 into Address, want 20");
  EXPECT_EQ(a.Scan(true).error().message(), "can't scan bool into Address");
  EXPECT_TRUE(a.Scan(B(20, 1)).has_value());
  EXPECT_EQ(a.Value(), B(20, 1));
}

TEST(Hash, GenerateKeepsALeadingRunOfTheReceiver) {
  // A fixed seed repeats the same 200 draws on each run of a build, so the checks for a short and
  // a long run do not fail now and then by chance.
  std::mt19937 rng(1);
  Hash base;
  base.fill(0xee);
  bool saw_short = false, saw_long = false;
  for (int i = 0; i < 200; ++i) {
    Hash g = base.Generate(rng);
    EXPECT_EQ(g[0], 0xee);  // position 0 is never drawn
    // Counts the leading bytes that still equal the receiver's 0xee. A drawn byte may happen to be
    // 0xee as well, so the count can exceed the part really kept, and the checks use ranges
    // instead of exact lengths. The bound of 32 stops the scan when the whole value matches.
    int kept = 0;
    while (kept < 32 && g[kept] == 0xee) ++kept;
    saw_short |= kept <= 2;
    saw_long |= kept >= 30;
  }
  // Position 0 is kept, so a short run means 1 or 2 bytes and a long one 30 to 32. Seeing both
  // shows that the length of the run varies between calls.
  EXPECT_TRUE(saw_short && saw_long);
  // Deterministic for a seeded source.
  std::mt19937 r1(5), r2(5);
  EXPECT_EQ(base.Generate(r1), base.Generate(r2));
}

}  // namespace
}  // namespace corvex::common
