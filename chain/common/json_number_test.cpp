// Quoted decimals (JSONBig, JSONUint64) and the common Bytes forms (upper-case hex text,
// Base64 JSON).

#include "chain/common/json_number.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chain/common/bytes.h"

namespace corvex::common {
namespace {

// Runs each text through UnmarshalJSON, then writes accepted values back through to_json. Output
// is canonical, so "+7" comes back as "7". The long case is 2^256, which shows that no 256-bit
// limit applies.
TEST(JSONBig, DecimalStrings) {
  const struct {
    std::string json;
    std::string want;   // decimal value when accepted
    std::string error;  // else the error text
  } cases[] = {
      {R"("-12")", "-12", ""},
      {R"("+7")", "7", ""},
      {R"("0")", "0", ""},
      {R"("115792089237316195423570985008687907853269984665640564039457584007913129639936")",
       "115792089237316195423570985008687907853269984665640564039457584007913129639936", ""},
      {R"("1.5")", "", "Failed to parse big.Int"},
      {R"("")", "", "Failed to parse big.Int"},
      {R"("-")", "", "Failed to parse big.Int"},
      {R"(" 12")", "", "Failed to parse big.Int"},
      {R"("0x10")", "", "Failed to parse big.Int"},
      {"12", "", "Big number must be formatted as string"},
      {"null", "", "Big number must be formatted as string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Starts from 99, which no case parses to, so the check in the failure branch can tell an
    // untouched value from one that was reset or partly written.
    JSONBig v{mpz_class(99)};
    Status st = v.UnmarshalJSON(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      EXPECT_EQ(v.value.get_str(), c.want);
      nlohmann::json j = v;
      EXPECT_EQ(j.dump(), "\"" + c.want + "\"");
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_EQ(v.value, 99);
    }
  }
  EXPECT_EQ(JSONBig{mpz_class(-12)}.MarshalText(), "-12");
  // Goes through from_json with no RawStringsScope in place, so the decoder gets the re-encoded
  // value instead of the original text.
  EXPECT_EQ(nlohmann::json::parse(R"("-12")").get<JSONBig>().value, -12);
}

// Covers both sides of the upper limit: 2^64 - 1 is accepted and 2^64 is out of range. Leading
// zeros are allowed, while any sign is a syntax error because the type is unsigned.
TEST(JSONUint64, DecimalStrings) {
  const struct {
    std::string json;
    uint64_t want;
    std::string error;
    // Null for accepted cases; the failure branch dereferences it, so each case with an error text
    // needs a kind.
    const Error* kind;
  } cases[] = {
      {R"("18446744073709551615")", UINT64_MAX, "", nullptr},
      {R"("0")", 0, "", nullptr},
      {R"("007")", 7, "", nullptr},
      {R"("18446744073709551616")", 0, "parsing \"18446744073709551616\": value out of range",
       &ErrNumberRange},
      {R"("99999999999999999999")", 0, "parsing \"99999999999999999999\": value out of range",
       &ErrNumberRange},
      {R"("-1")", 0, "parsing \"-1\": invalid syntax", &ErrNumberSyntax},
      {R"("")", 0, "parsing \"\": invalid syntax", &ErrNumberSyntax},
      {R"("1e3")", 0, "parsing \"1e3\": invalid syntax", &ErrNumberSyntax},
      {"18446744073709551615", 0, "Uint64 must be formatted as string", &ErrJSONUint64NotString},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Starts from 5 because the failing rows list 0 as a filler; what must survive a failure is
    // this starting value.
    JSONUint64 v{5};
    Status st = v.UnmarshalJSON(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      EXPECT_EQ(v.value, c.want);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
      // The message quotes the input and so differs per case; Is still matches the shared kind,
      // which lets callers branch without comparing text.
      EXPECT_TRUE(st.error().Is(*c.kind));
      EXPECT_EQ(v.value, 5u);
    }
  }
  nlohmann::json j = JSONUint64{UINT64_MAX};
  // Quoted because many JSON readers hold numbers as doubles, which are exact only up to 2^53.
  EXPECT_EQ(j.dump(), R"("18446744073709551615")");
  EXPECT_EQ(j.get<JSONUint64>().value, UINT64_MAX);
}

// Text and JSON use different encodings for the same bytes: String and fmt give upper-case hex
// without a prefix, JSON gives padded Base64.
TEST(CommonBytes, UpperHexTextAndBase64Json) {
  EXPECT_EQ((Bytes{0x0a, 0xbc}).String(), "0ABC");
  EXPECT_EQ(Bytes{}.String(), "");
  EXPECT_EQ(fmt::format("{}", Bytes{0xff}), "FF");
  // RFC 4648 section 10 test vectors.
  const struct {
    std::string raw, b64;
  } rfc[] = {{"", ""},
             {"f", "Zg=="},
             {"fo", "Zm8="},
             {"foo", "Zm9v"},
             {"foob", "Zm9vYg=="},
             {"fooba", "Zm9vYmE="},
             {"foobar", "Zm9vYmFy"}};
  for (const auto& c : rfc) {
    Bytes b(c.raw.begin(), c.raw.end());
    EXPECT_EQ(b.MarshalJSON(), "\"" + c.b64 + "\"");
    nlohmann::json j = b;
    EXPECT_EQ(j.get<std::string>(), c.b64);
    // Starts non-empty so that the "" vector proves decoding replaces the old content instead of
    // appending to it.
    Bytes back{1};
    ASSERT_TRUE(back.UnmarshalJSON("\"" + c.b64 + "\"").has_value()) << c.b64;
    EXPECT_EQ(back, b);
    EXPECT_EQ(j.get<Bytes>(), b);
  }
  // Bytes 0 to 255 in order reach both special characters of the alphabet: the group starting at
  // 249 begins with '+', the one at 252 with '/'. As 256 = 85 * 3 + 1, the last byte also
  // exercises the "==" padding.
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  Bytes back;
  ASSERT_TRUE(back.UnmarshalJSON(all.MarshalJSON()).has_value());
  EXPECT_EQ(back, all);

  // null reads as empty; other JSON and bad Base64 fail and leave the value.
  Bytes v{7};
  ASSERT_TRUE(v.UnmarshalJSON("null").has_value());
  EXPECT_TRUE(v.empty());
  // The reported offset counts from the first character inside the quotes: in "Zm9v!" the '!' is
  // at 4. Padding is mandatory, nothing may follow it, and the URL-safe '-' is refused.
  const struct {
    std::string json;
    std::string error;
  } bad[] = {
      {R"("Zg=")", "illegal base64 data at input byte 3"},
      {R"("Zg")", "illegal base64 data at input byte 2"},
      {R"("Z")", "illegal base64 data at input byte 0"},
      {R"("Zm9v!")", "illegal base64 data at input byte 4"},
      {R"("Zg==Zg==")", "illegal base64 data at input byte 4"},
      {R"("=Zg=")", "illegal base64 data at input byte 0"},
      {R"("Zm-v")", "illegal base64 data at input byte 2"},
      {"12", "json: cannot unmarshal number into value of type common.Bytes"},
      {"{", "invalid JSON text"},
  };
  for (const auto& c : bad) {
    Bytes w{7};
    Status st = w.UnmarshalJSON(c.json);
    ASSERT_FALSE(st.has_value()) << c.json;
    EXPECT_EQ(st.error().message(), c.error) << c.json;
    EXPECT_EQ(w, Bytes{7});
  }
}

}  // namespace
}  // namespace corvex::common
