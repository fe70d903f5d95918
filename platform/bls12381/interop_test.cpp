// Generator encodings, scalar multiples and pairing values against @noble/curves.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/bls12381/bls12381_test_util.h"
#include "platform/bls12381/encoding.h"
#include "platform/bls12381/pairing.h"
#include "platform/testkit/testkit.h"

namespace corvex::bls12381 {
namespace {

std::string Hex(std::span<const uint8_t> b) {
  return corvex::testkit::ToHex(std::string(b.begin(), b.end()));
}

std::string ScalarHex(const Scalar& s) {
  std::array<uint8_t, 32> b;
  s.ToBytes(b);
  return Hex(b);
}

std::string PairingHex(const Fp12& e) {
  std::array<uint8_t, 576> b;
  e.ToBytes(b);
  return Hex(b);
}

TEST(Interop, MatchesNoble) {
  if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  testutil::Rng rng(30);
  std::vector<std::pair<Scalar, Scalar>> scalars;
  std::vector<std::string> args;
  // Small, random and r-1 scalars.
  Scalar one, rm1 = kGroupOrder;
  one.w[0] = 1;
  rm1.w[0] -= 1;
  scalars.push_back({one, rm1});
  for (int i = 0; i < 4; ++i) scalars.push_back({rng.RandomScalar(), rng.RandomScalar()});
  for (auto& [a, b] : scalars) args.push_back(ScalarHex(a) + ":" + ScalarHex(b));
  auto res = corvex::testkit::RunNode("bls12381_oracle.mjs", args);
  ASSERT_EQ(res.exit_code, 0) << res.output;
  auto doc = nlohmann::json::parse(res.output);

  EXPECT_EQ(Hex(CompressG1(G1Generator())), doc["g1"]);
  EXPECT_EQ(Hex(CompressG2(G2Generator())), doc["g2"]);
  EXPECT_EQ(PairingHex(Pairing(G1Generator(), G2Generator())), doc["pairing"]);
  ASSERT_EQ(doc["cases"].size(), scalars.size());
  for (size_t i = 0; i < scalars.size(); ++i) {
    const auto& c = doc["cases"][i];
    G1 p = G1Generator().Mul(scalars[i].first);
    G2 q = G2Generator().Mul(scalars[i].second);
    EXPECT_EQ(Hex(CompressG1(p)), c["g1"]) << i;
    EXPECT_EQ(Hex(CompressG2(q)), c["g2"]) << i;
    EXPECT_EQ(PairingHex(Pairing(p, q)), c["pairing"]) << i;
  }
}

}  // namespace
}  // namespace corvex::bls12381
