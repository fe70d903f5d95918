// The public RLP test vectors: every valid case encodes byte for byte and round-trips,
// every invalid case is rejected.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chain/rlp/rlp.h"
#include "chain/rlp/rlp_test_util.h"

namespace corvex::rlp {
namespace {

using testutil::Hex;

nlohmann::json Load(const std::string& name) {
  return nlohmann::json::parse(
      corvex::testkit::ReadFile(corvex::testkit::VectorPath("rlp/" + name)));
}

std::string Norm(std::string hex) {
  if (hex.rfind("0x", 0) == 0) hex = hex.substr(2);
  for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hex;
}

// A vector's "in" as a value: strings are byte strings, numbers unsigned integers,
// "#..." big integers, arrays lists.
Any ToValue(const nlohmann::json& j) {
  if (j.is_array()) {
    std::vector<Any> out;
    for (const auto& e : j) out.push_back(ToValue(e));
    return out;
  }
  if (j.is_number_unsigned()) return j.get<uint64_t>();
  std::string s = j.get<std::string>();
  if (!s.empty() && s[0] == '#') return mpz_class(s.substr(1), 10);
  return std::vector<uint8_t>(s.begin(), s.end());
}

TEST(Vectors, ValidCasesEncodeAndRoundTrip) {
  auto cases = Load("rlptest.json");
  ASSERT_GE(cases.size(), 28u);
  for (const auto& it : cases.items()) {
    const std::string name = it.key();
    const nlohmann::json& c = it.value();
    std::string want = Norm(c["out"].get<std::string>());
    Any v = ToValue(c["in"]);
    auto enc = EncodeToBytes(v);
    ASSERT_TRUE(enc) << name;
    EXPECT_EQ(Hex(*enc), want) << name;

    Any back;
    ASSERT_TRUE(DecodeBytes(*enc, &back)) << name;
    EXPECT_EQ(Hex(*EncodeToBytes(back)), want) << name;
    EXPECT_EQ(*CountValues(*enc), 1u) << name;

    // Numbers come back as the same numbers through the typed decoders.
    if (c["in"].is_number_unsigned()) {
      uint64_t u = 0;
      ASSERT_TRUE(DecodeBytes(*enc, &u)) << name;
      EXPECT_EQ(u, c["in"].get<uint64_t>());
    } else if (c["in"].is_string() && c["in"].get<std::string>().rfind("#", 0) == 0) {
      mpz_class big;
      ASSERT_TRUE(DecodeBytes(*enc, &big)) << name;
      EXPECT_EQ(big, mpz_class(c["in"].get<std::string>().substr(1), 10)) << name;
    }
  }
}

TEST(Vectors, RandomValidCaseDecodes) {
  auto random = Load("RandomRLPTests_example.json");
  for (const auto& it : random.items()) {
    const std::string name = it.key();
    const nlohmann::json& c = it.value();
    auto in = testutil::B(Norm(c["out"].get<std::string>()));
    Any v;
    ASSERT_TRUE(DecodeBytes(in, &v)) << name;
    EXPECT_EQ(Hex(*EncodeToBytes(v)), Hex(in)) << name;
  }
}

TEST(Vectors, InvalidCasesAreRejected) {
  auto cases = Load("invalidRLPTest.json");
  ASSERT_GE(cases.size(), 26u);
  for (const auto& it : cases.items()) {
    const std::string name = it.key();
    const nlohmann::json& c = it.value();
    auto in = testutil::B(Norm(c["out"].get<std::string>()));
    Any v;
    auto st = DecodeBytes(in, &v);
    EXPECT_FALSE(st) << name << " decoded: " << Hex(in);
    RawValue raw;
    EXPECT_FALSE(DecodeBytes(in, &raw) && !raw.empty() && [&] {
      // A raw read does not look inside; taking every item apart must still fail.
      std::vector<std::span<const uint8_t>> todo{raw};
      while (!todo.empty()) {
        auto b = todo.back();
        todo.pop_back();
        while (!b.empty()) {
          auto s = Split(b);
          if (!s) return false;
          if (s->kind == Kind::List) todo.push_back(s->content);
          b = s->rest;
        }
      }
      return true;
    }()) << name;
  }
}

}  // namespace
}  // namespace corvex::rlp
