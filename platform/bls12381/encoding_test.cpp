/*
 * Checks the decoder against public vectors and against points computed here. The first test
 * compares accept or refuse for each case and encodes again what was accepted; the second covers
 * round trips, negation, the identity, points outside the subgroup and wrong lengths.
 */
#include "platform/bls12381/encoding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/bls12381/bls12381_test_util.h"
#include "platform/testkit/testkit.h"

namespace corvex::bls12381 {
namespace {

// Takes hex with or without a leading 0x; rfind from position 0 can match only at the start.
std::vector<uint8_t> VectorBytes(std::string hex) {
  if (hex.rfind("0x", 0) == 0) hex = hex.substr(2);
  std::string raw = corvex::testkit::FromHex(hex);
  return std::vector<uint8_t>(raw.begin(), raw.end());
}

// Every case of the public deserialisation vectors: the decoder accepts exactly the
// valid ones, and what it accepts encodes back to the same bytes.
TEST(Encoding, DeserializationVectors) {
  struct Suite {
    const char* folder;
    const char* field;
  };
  int seen = 0;
  for (Suite s : {Suite{"bls/deserialization_G1", "pubkey"},
                  Suite{"bls/deserialization_G2", "signature"}}) {
    for (const auto& entry :
         std::filesystem::directory_iterator(corvex::testkit::VectorPath(s.folder))) {
      auto doc = nlohmann::json::parse(corvex::testkit::ReadFile(entry.path()));
      std::vector<uint8_t> in = VectorBytes(doc["input"][s.field]);
      // The expected output is a boolean, not a point, so the value of an accepted input is
      // checked by encoding it again below.
      bool want = doc["output"];
      bool g1 = std::string(s.field) == "pubkey";
      bool got;
      std::vector<uint8_t> back;
      if (g1) {
        auto p = DecompressG1(in);
        got = p.has_value();
        if (got) {
          auto b = CompressG1(*p);
          back.assign(b.begin(), b.end());
        }
      } else {
        auto p = DecompressG2(in);
        got = p.has_value();
        if (got) {
          auto b = CompressG2(*p);
          back.assign(b.begin(), b.end());
        }
      }
      EXPECT_EQ(got, want) << entry.path().filename();
      if (got) EXPECT_EQ(back, in) << entry.path().filename();
      ++seen;
    }
  }
  // Counts the cases of both folders together; an empty folder would otherwise pass with nothing
  // checked.
  EXPECT_EQ(seen, 34);
}

TEST(Encoding, RoundTripAndRejections) {
  testutil::Rng rng(40);
  for (int i = 0; i < 8; ++i) {
    G1 p = G1Generator().Mul(rng.RandomScalar());
    G2 q = G2Generator().Mul(rng.RandomScalar());
    auto pb = CompressG1(p);
    auto qb = CompressG2(q);
    EXPECT_EQ(*DecompressG1(pb), p);
    EXPECT_EQ(*DecompressG2(qb), q);
    // Flipping the sign flag gives the negated point.
    pb[0] ^= 0x20;
    qb[0] ^= 0x20;
    // The x bytes are unchanged, so decoding solves for the same two roots and takes the other
    // one.
    EXPECT_EQ(*DecompressG1(pb), -p);
    EXPECT_EQ(*DecompressG2(qb), -q);
  }
  // Identity encodings.
  auto id1 = CompressG1(G1::Identity());
  auto id2 = CompressG2(G2::Identity());
  EXPECT_EQ(id1[0], 0xc0);
  EXPECT_EQ(id2[0], 0xc0);
  EXPECT_TRUE(DecompressG1(id1)->IsIdentity());
  EXPECT_TRUE(DecompressG2(id2)->IsIdentity());

  // Points on the curve but off the subgroup, with well-formed bytes, are refused.
  for (int i = 0; i < 3; ++i) {
    G1 p = rng.RandomCurvePointG1();
    G2 q = rng.RandomCurvePointG2();
    // CompressG1 and CompressG2 do not test the subgroup, so these bytes pass every check before
    // the last.
    auto e1 = DecompressG1(CompressG1(p));
    auto e2 = DecompressG2(CompressG2(q));
    ASSERT_FALSE(e1.has_value());
    ASSERT_FALSE(e2.has_value());
    // The exact message shows that the subgroup check refused the point, not an earlier one.
    EXPECT_EQ(e1.error().message(), "bls12381: point is not in the prime-order subgroup");
    EXPECT_EQ(e2.error().message(), "bls12381: point is not in the prime-order subgroup");
  }
  // Wrong sizes, including none at all.
  std::vector<uint8_t> empty;
  EXPECT_FALSE(DecompressG1(empty).has_value());
  EXPECT_FALSE(DecompressG2(empty).has_value());
  // 0xc0 and 95 zeros would pass CheckFlags at this length, so only the size check refuses it as a
  // G1 point.
  std::vector<uint8_t> g2as1(id2.begin(), id2.end());
  EXPECT_FALSE(DecompressG1(g2as1).has_value());
}

}  // namespace
}  // namespace corvex::bls12381
