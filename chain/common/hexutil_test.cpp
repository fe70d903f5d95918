// The "0x" forms: every decoding error as a table in the order the checks run, the JSON
// wrapping (non-string, no unescaping, type mismatch carrying the inner error's text), and
// the written forms.

#include "chain/common/hexutil.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace corvex::common::hexutil {
namespace {

using B = std::vector<uint8_t>;

// 64 digits f are the largest 256-bit number; the tests put a 1 in front to get the shortest text
// that is too long.
const std::string kF64(64, 'f');

TEST(HexutilBytes, TextDecodingInCheckOrder) {
  // Rows hold pointers to the error constants, since the test is about which value comes back and
  // not only about its text. The numbered rows follow the order of the checks, and a row such as
  // "0xz" breaks two rules to show which one is reported.
  const struct {
    std::string in;
    const Error* error;  // null: accepted
    B want;
  } cases[] = {
      {"", nullptr, {}},  // 1. empty is no digits
      {"0x", nullptr, {}},
      {"0x00ff", nullptr, {0x00, 0xff}},
      {"0XABcd", nullptr, {0xab, 0xcd}},
      {"ab", &ErrMissingPrefix, {}},  // 2. prefix
      {"0", &ErrMissingPrefix, {}},
      {"x0", &ErrMissingPrefix, {}},
      {"0x0", &ErrOddLength, {}},  // 3. odd length, before the digits
      {"0xz", &ErrOddLength, {}},
      {"0xzz", &ErrSyntax, {}},  // 4. digits
      {"0x0g", &ErrSyntax, {}},
      {"0x 0", &ErrSyntax, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Braces give the two bytes 9 and 9, not nine of them. The content is not empty at the start,
    // so an accepted "" or "0x" must visibly clear it and a failed row must leave it.
    Bytes b{9, 9};
    Status st = b.UnmarshalText(c.in);
    if (c.error == nullptr) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      EXPECT_EQ(B(b.begin(), b.end()), c.want);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error(), *c.error);
      EXPECT_EQ(B(b.begin(), b.end()), (B{9, 9}));  // unchanged on failure
    }
  }
}

TEST(HexutilNumbers, TextDecodingInCheckOrder) {
  enum Kind { kBig, kU64, kUint };
  mpz_class max256;
  // 2^256 - 1 is computed and not typed out; it is the value of the longest accepted text, "0x"
  // with 64 digits f.
  mpz_ui_pow_ui(max256.get_mpz_t(), 2, 256);
  max256 -= 1;
  // The want column is an mpz_class so that one table serves all three types. Rows with an error
  // do not use it, because they are compared with the starting value 77.
  const struct {
    Kind kind;
    std::string in;
    const Error* error;
    mpz_class want;
  } cases[] = {
      {kBig, "", nullptr, 0},  // 1. empty is zero
      {kU64, "", nullptr, 0},
      {kBig, "0x0", nullptr, 0},
      {kBig, "0x1", nullptr, 1},
      {kBig, "0x" + kF64, nullptr, max256},
      {kBig, "0x10000000000000000", nullptr, mpz_class("18446744073709551616")},
      {kBig, "0xaBcDeF", nullptr, 0xabcdef},
      {kU64, "0x" + std::string(16, 'f'), nullptr, mpz_class("18446744073709551615")},
      {kUint, "0x" + std::string(16, 'f'), nullptr, mpz_class("18446744073709551615")},
      {kU64, "0x41", nullptr, 0x41},
      {kU64, "0x400", nullptr, 0x400},
      {kBig, "1", &ErrMissingPrefix, 0},  // 2. prefix
      {kU64, "ff", &ErrMissingPrefix, 0},
      {kBig, "0x", &ErrEmptyNumber, 0},  // 3. bare prefix
      {kUint, "0X", &ErrEmptyNumber, 0},
      {kBig, "0x00", &ErrLeadingZero, 0},  // 4. leading zero
      {kBig, "0x01", &ErrLeadingZero, 0},
      {kU64, "0x0400", &ErrLeadingZero, 0},
      {kBig, "0x0z", &ErrLeadingZero, 0},
      {kBig, "0x1" + kF64, &ErrBig256Range, 0},  // 5. length, before the digits
      {kBig, "0x" + std::string(65, 'z'), &ErrBig256Range, 0},
      {kU64, "0x1" + std::string(16, '0'), &ErrUint64Range, 0},
      {kUint, "0x1" + std::string(16, '0'), &ErrUintRange, 0},
      {kU64, "0x" + std::string(17, 'z'), &ErrUint64Range, 0},
      {kBig, "0xz", &ErrSyntax, 0},  // 6. digits
      {kBig, "0x" + std::string(63, 'f') + "g", &ErrSyntax, 0},
      {kBig, "0xg" + std::string(63, 'f'), &ErrSyntax, 0},
      {kU64, "0x1g", &ErrSyntax, 0},
      {kUint, "0x-1", &ErrSyntax, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Status st;
    mpz_class got;
    if (c.kind == kBig) {
      // 77 is not the result of any accepted row, so an unchanged value cannot be mistaken for a
      // decoded one.
      Big v{mpz_class(77)};
      st = v.UnmarshalText(c.in);
      got = v.value;
    } else if (c.kind == kU64) {
      Uint64 v{77};
      st = v.UnmarshalText(c.in);
      // The value goes through decimal text because GMP's own integer conversions take unsigned
      // long, which is not 64 bits wide on every platform.
      got = mpz_class(std::to_string(v.value));
    } else {
      Uint v{77};
      st = v.UnmarshalText(c.in);
      got = mpz_class(std::to_string(v.value));
    }
    if (c.error == nullptr) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      EXPECT_EQ(got, c.want);
    } else {
      ASSERT_FALSE(st.has_value());
      // The values are compared, not the texts: ErrUint64Range and ErrUintRange print the same
      // words, so a text comparison could not tell whether the right one came back.
      EXPECT_EQ(st.error(), *c.error) << st.error().message();
      EXPECT_EQ(got, 77);  // unchanged on failure
    }
  }
}

TEST(HexutilErrors, TextsAndIdentity) {
  const struct {
    // Held by reference, so the checks below see the constants themselves.
    const Error& e;
    const char* text;
  } cases[] = {
      {ErrSyntax, "invalid hex string"},
      {ErrMissingPrefix, "hex string without 0x prefix"},
      {ErrOddLength, "hex string of odd length"},
      {ErrEmptyNumber, "hex string \"0x\""},
      {ErrLeadingZero, "hex number with leading zero digits"},
      {ErrUint64Range, "hex number > 64 bits"},
      {ErrUintRange, "hex number > 64 bits"},
      {ErrBig256Range, "hex number > 256 bits"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.message(), c.text);
    EXPECT_TRUE(IsDecError(c.e));
  }
  // Same words, different values.
  EXPECT_FALSE(ErrUintRange == ErrUint64Range);
  EXPECT_FALSE(ErrUintRange.Is(ErrUint64Range));
  // A fresh Error with the same words is not recognised. UnmarshalJSONWith would therefore leave
  // such an error unwrapped.
  EXPECT_FALSE(IsDecError(Error("invalid hex string")));
}

TEST(HexutilJson, WrappingOfEveryType) {
  const struct {
    const char* type;
    std::string json;
    std::string error;  // empty: accepted
  } cases[] = {
      {"Bytes", R"("0x00ff")", ""},
      {"Bytes", R"("")", ""},
      {"Bytes", "5", "json: cannot unmarshal non-string into value of type hexutil.Bytes"},
      {"Bytes", "null", "json: cannot unmarshal non-string into value of type hexutil.Bytes"},
      {"Bytes", R"("0x0")",
       "json: cannot unmarshal hex string of odd length into value of type hexutil.Bytes"},
      // Escapes are not interpreted: \u0041 is six characters, the first a bad digit.
      {"Bytes", R"("0x\u0041")",
       "json: cannot unmarshal invalid hex string into value of type hexutil.Bytes"},
      {"Big", R"("0x1")", ""},
      {"Big", "1", "json: cannot unmarshal non-string into value of type hexutil.Big"},
      {"Big", R"("0x01")",
       "json: cannot unmarshal hex number with leading zero digits into value of type "
       "hexutil.Big"},
      {"Big", "\"0x" + std::string(65, '1') + "\"",
       "json: cannot unmarshal hex number > 256 bits into value of type hexutil.Big"},
      {"Uint64", R"("0x")",
       "json: cannot unmarshal hex string \"0x\" into value of type hexutil.Uint64"},
      {"Uint64", "true", "json: cannot unmarshal non-string into value of type hexutil.Uint64"},
      {"Uint", "\"0x" + std::string(17, '1') + "\"",
       "json: cannot unmarshal hex number > 64 bits into value of type hexutil.Uint"},
      {"Uint", R"("0x2a")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.json);
    std::string type = c.type;
    Status st;
    // The decoder is chosen by name, and a name that matches none of the four leaves st at its
    // default, which is success. A misspelt type in an accepted row would pass without decoding a
    // thing.
    if (type == "Bytes") st = Bytes{}.UnmarshalJSON(c.json);
    if (type == "Big") st = Big{}.UnmarshalJSON(c.json);
    if (type == "Uint64") st = Uint64{}.UnmarshalJSON(c.json);
    if (type == "Uint") st = Uint{}.UnmarshalJSON(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
      // The message differs from row to row, but all these failures share one kind, which is what
      // callers can test for.
      EXPECT_TRUE(st.error().Is(ErrJSONType));
    }
  }
  // Two quotes are the shortest string. The second text is a single quote character, and the third
  // starts with a space, which is not trimmed and so is not a string.
  EXPECT_TRUE(IsString(R"("")"));
  EXPECT_FALSE(IsString(R"(")"));
  EXPECT_FALSE(IsString(R"( "a")"));
}

TEST(HexutilFixed, LengthMessageAndUntouchedOutput) {
  std::vector<uint8_t> bloom(256, 0x5a);
  // 510 digits are an even count, so the odd-length check passes and the text fails for being one
  // byte short of 256.
  Status st = UnmarshalFixedText("Bloom", "0x" + std::string(510, 'a'), bloom);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "hex string has length 510, want 512 for Bloom");
  // A bad digit anywhere leaves the output as it was.
  std::string text = "0x" + std::string(511, 'a') + "q";
  EXPECT_EQ(UnmarshalFixedText("Bloom", text, bloom).error(), ErrSyntax);
  EXPECT_EQ(bloom, std::vector<uint8_t>(256, 0x5a));
  // The same buffer is now filled, which shows that the checks above did not pass merely because
  // nothing is ever written.
  ASSERT_TRUE(UnmarshalFixedText("Bloom", "0x" + std::string(512, 'b'), bloom).has_value());
  EXPECT_EQ(bloom, std::vector<uint8_t>(256, 0xbb));
  // In JSON the length message passes through unchanged (it is not a decoding error).
  uint8_t out[4];
  st = UnmarshalFixedJSON("common.Thing", R"("0x0102")", out);
  EXPECT_EQ(st.error().message(), "hex string has length 4, want 8 for common.Thing");
  EXPECT_FALSE(st.error().Is(ErrJSONType));
}

TEST(HexutilWrite, Forms) {
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((Bytes{0x00, 0xff}).MarshalText(), "0x00ff");
  EXPECT_EQ(Bytes{}.String(), "0x");
  // The rows cover zero, both signs and a number wider than 64 bits, which must not be cut to a
  // machine word on the way out.
  const struct {
    mpz_class v;
    const char* text;
  } bigs[] = {{0, "0x0"},
              {-255, "-0xff"},
              {255, "0xff"},
              {mpz_class("0x1000000000000000000", 0), "0x1000000000000000000"}};
  // EncodeBig, MarshalText and the fmt formatter have to agree on every row.
  for (const auto& c : bigs) {
    EXPECT_EQ(EncodeBig(c.v), c.text);
    EXPECT_EQ(Big{c.v}.MarshalText(), c.text);
    EXPECT_EQ(fmt::format("{}", Big{c.v}), c.text);
  }
  EXPECT_EQ(Uint64{0}.String(), "0x0");
  EXPECT_EQ(Uint64{0x400}.MarshalText(), "0x400");
  EXPECT_EQ(Uint{UINT64_MAX}.MarshalText(), "0xffffffffffffffff");

  // Round trips through nlohmann::json.
  nlohmann::json j = {
      {"b", Bytes{1, 2}}, {"n", Big{mpz_class(-3)}}, {"u", Uint64{10}}, {"w", Uint{0}}};
  EXPECT_EQ(j.dump(), R"({"b":"0x0102","n":"-0x3","u":"0xa","w":"0x0"})");
  EXPECT_EQ(j["b"].get<Bytes>(), (Bytes{1, 2}));
  EXPECT_EQ(j["u"].get<Uint64>().value, 10u);
  // A negative Big writes, but never reads back: decoding gives non-negative values only.
  EXPECT_THROW((void)j["n"].get<Big>(), nlohmann::json::type_error);
  Big v;
  ASSERT_TRUE(v.UnmarshalJSON(R"("0x3")").has_value());
  // ToInt returns a reference, so the addition changes v itself from 3 to 4; with a copy the value
  // would still be 3.
  v.ToInt() += 1;
  EXPECT_EQ(v.value, 4);
}

}  // namespace
}  // namespace corvex::common::hexutil
