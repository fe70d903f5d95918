#include "platform/bls12381/hash_to_curve.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/bls12381/bls12381_test_util.h"
#include "platform/bls12381/encoding.h"
#include "platform/testkit/testkit.h"

namespace corvex::bls12381 {
namespace {

nlohmann::json Load(const std::string& name) {
  return nlohmann::json::parse(
      corvex::testkit::ReadFile(corvex::testkit::VectorPath("bls/hash_to_curve/" + name)));
}

std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string Strip(std::string s) { return s.rfind("0x", 0) == 0 ? s.substr(2) : s; }

// "0x<c0>,0x<c1>" as the vectors write Fp2 values.
Fp2 ParseFp2(const std::string& s) {
  auto comma = s.find(',');
  auto part = [](std::string h) {
    std::string raw = corvex::testkit::FromHex(Strip(h));
    return *Fp::FromBytes(
        std::span<const uint8_t, 48>(reinterpret_cast<const uint8_t*>(raw.data()), 48));
  };
  return Fp2{part(s.substr(0, comma)), part(s.substr(comma + 1))};
}

G2 ParsePoint(const nlohmann::json& j) {
  return G2::FromAffine(ParseFp2(j["x"]), ParseFp2(j["y"]));
}

TEST(HashToCurve, ExpandMessageVectors) {
  int n = 0;
  for (const char* file :
       {"expand_message_xmd_SHA256_38.json", "expand_message_xmd_SHA256_256.json"}) {
    auto doc = Load(file);
    std::string dst = doc["DST"];
    for (const auto& t : doc["tests"]) {
      std::string msg = t["msg"];
      size_t len = std::stoul(t["len_in_bytes"].get<std::string>(), nullptr, 16);
      EXPECT_EQ(corvex::testkit::BytesToHex(ExpandMessageXmd(Span(msg), dst, len)), Strip(t["uniform_bytes"]))
          << file << " " << msg;
      ++n;
    }
  }
  EXPECT_EQ(n, 20);
  // Lengths the construction cannot give.
  EXPECT_TRUE(ExpandMessageXmd({}, "DST", 0).empty());
  EXPECT_TRUE(ExpandMessageXmd({}, "DST", 255 * 32 + 1).empty());
  EXPECT_EQ(ExpandMessageXmd({}, "DST", 255 * 32).size(), 255u * 32);
  // An over-long tag is replaced by its hash, so it differs from the tag's prefix.
  std::string long_dst(300, 'x');
  EXPECT_NE(ExpandMessageXmd({}, long_dst, 32), ExpandMessageXmd({}, long_dst.substr(0, 255), 32));
}

// Each step of every G2 vector: the field elements, both mapped points and the result.
TEST(HashToCurve, G2Vectors) {
  auto doc = Load("BLS12381G2_XMD-SHA-256_SSWU_RO_.json");
  std::string dst = doc["dst"];
  ASSERT_EQ(doc["vectors"].size(), 5u);
  for (const auto& v : doc["vectors"]) {
    std::string msg = v["msg"];
    auto u = HashToFieldFp2(Span(msg), dst);
    EXPECT_EQ(u[0], ParseFp2(v["u"][0])) << msg;
    EXPECT_EQ(u[1], ParseFp2(v["u"][1])) << msg;
    G2 q0 = MapToCurveG2(u[0]);
    G2 q1 = MapToCurveG2(u[1]);
    EXPECT_TRUE(q0.IsOnCurve());
    EXPECT_EQ(q0, ParsePoint(v["Q0"])) << msg;
    EXPECT_EQ(q1, ParsePoint(v["Q1"])) << msg;
    G2 p = HashToG2(Span(msg), dst);
    EXPECT_EQ(p, ParsePoint(v["P"])) << msg;
    EXPECT_TRUE(InSubgroup(p));
  }
}

TEST(HashToCurve, ExceptionalInputs) {
  // u = 0 makes the SWU denominator vanish (the exceptional case of the map); the
  // result must still be a point of the curve.
  G2 q = MapToCurveG2(Fp2::Zero());
  EXPECT_TRUE(q.IsOnCurve());
  EXPECT_TRUE(InSubgroup(ClearCofactor(q)));
  testutil::Rng rng(50);
  for (int i = 0; i < 4; ++i) {
    G2 r = MapToCurveG2(rng.RandomFp2());
    EXPECT_TRUE(r.IsOnCurve());
  }
}

}  // namespace
}  // namespace corvex::bls12381
