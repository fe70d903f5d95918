// A few hundred seeded random cases against @noble/curves bn254: G1 and G2 scalar
// multiples, G1 sums, decoding refusals, pairing checks (true by construction and
// tampered). Pairing values are not compared: see tests/interop/bn254_oracle.mjs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/bn254/bn254_test_util.h"
#include "platform/bn254/pairing.h"
#include "platform/testkit/testkit.h"

namespace corvex::bn254 {
namespace {

using corvex::testkit::BytesToHex;
using corvex::testkit::HexToBytes;
using nlohmann::json;

std::string ScalarHex(const mpz_class& k) { return k.get_str(16); }

std::optional<G1> DecodeG1(const std::string& hex) {
  G1 p;
  if (!p.Unmarshal(HexToBytes(hex))) return std::nullopt;
  return p;
}

std::optional<G2> DecodeG2(const std::string& hex) {
  G2 q;
  if (!q.Unmarshal(HexToBytes(hex))) return std::nullopt;
  return q;
}

// Our answer to one oracle request.
json Ours(const json& r) {
  const std::string op = r["op"];
  if (op == "g1mul") {
    auto p = DecodeG1(r["p"]);
    if (!p) return nullptr;
    return BytesToHex(G1().ScalarMult(*p, mpz_class(r["k"].get<std::string>(), 16)).Marshal());
  }
  if (op == "g1add") {
    auto a = DecodeG1(r["a"]), b = DecodeG1(r["b"]);
    if (!a || !b) return nullptr;
    return BytesToHex(G1().Add(*a, *b).Marshal());
  }
  if (op == "g2mul") {
    auto q = DecodeG2(r["q"]);
    if (!q) return nullptr;
    return BytesToHex(G2().ScalarMult(*q, mpz_class(r["k"].get<std::string>(), 16)).Marshal());
  }
  if (op == "check") {
    std::vector<G1> a;
    std::vector<G2> b;
    for (const auto& pair : r["pairs"]) {
      auto p = DecodeG1(pair[0]);
      auto q = DecodeG2(pair[1]);
      if (!p || !q) return nullptr;
      a.push_back(*p);
      b.push_back(*q);
    }
    return PairingCheck(a, b);
  }
  return "unknown op";
}

TEST(Interop, AgreesWithNoble) {
  if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  testutil::Rng rng(56);
  auto g1_hex = [](const mpz_class& k) { return BytesToHex(G1().ScalarBaseMult(k).Marshal()); };
  auto g2_hex = [](const mpz_class& k) { return BytesToHex(G2().ScalarBaseMult(k).Marshal()); };
  auto scalar = [&] { return rng.Below(mpz_class(1) << 256); };
  auto random_bytes = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "0123456789abcdef"[rng.gen() & 15];
    // Keep each coordinate below p most of the time, so the curve test is what refuses.
    for (size_t i = 0; i < n; i += 64) s[i] = '0';
    return s;
  };

  json requests = json::array();
  for (int i = 0; i < 90; ++i) {
    requests.push_back(
        {{"op", "g1mul"}, {"p", g1_hex(rng.Below(Order))}, {"k", ScalarHex(scalar())}});
  }
  for (int i = 0; i < 10; ++i) {
    requests.push_back({{"op", "g1mul"}, {"p", random_bytes(128)}, {"k", "5"}});
  }
  for (int i = 0; i < 50; ++i) {
    mpz_class a = rng.Below(Order);
    mpz_class b = i % 10 == 0 ? a : i % 10 == 1 ? Order - a : rng.Below(Order);
    requests.push_back({{"op", "g1add"}, {"a", g1_hex(a)}, {"b", g1_hex(b)}});
  }
  for (int i = 0; i < 40; ++i) {
    requests.push_back(
        {{"op", "g2mul"}, {"q", g2_hex(rng.Below(Order))}, {"k", ScalarHex(scalar())}});
  }
  for (int i = 0; i < 10; ++i) {
    requests.push_back({{"op", "g2mul"}, {"q", random_bytes(256)}, {"k", "3"}});
  }
  // Pairing checks: pairs (a_i·G1, b_i·G2) with Σ a_i·b_i = 0 (mod n), then the same with
  // one scalar changed.
  for (int i = 0; i < 60; ++i) {
    const int n = 1 + i % 3;
    std::vector<mpz_class> a, b;
    mpz_class sum = 0;
    for (int j = 0; j + 1 < n; ++j) {
      a.push_back(rng.Below(Order));
      b.push_back(rng.Below(Order));
      sum += a.back() * b.back();
    }
    // The last pair closes the sum: a = -sum, b = 1 (or an infinity pair when n = 1).
    a.push_back((Order - sum % Order) % Order);
    b.push_back(1);
    if (i % 2 == 1) a[0] = (a[0] + 1) % Order;
    json pairs = json::array();
    for (int j = 0; j < n; ++j) pairs.push_back({g1_hex(a[j]), g2_hex(b[j])});
    requests.push_back({{"op", "check"}, {"pairs", pairs}});
  }
  ASSERT_GE(requests.size(), 250u);

  auto res = corvex::testkit::RunNode("bn254_oracle.mjs", {}, requests.dump());
  ASSERT_EQ(res.exit_code, 0) << res.output;
  json theirs = json::parse(res.output, nullptr, false);
  ASSERT_TRUE(theirs.is_array()) << res.output;
  ASSERT_EQ(theirs.size(), requests.size());
  int refused = 0, true_checks = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].dump());
    json ours = Ours(requests[i]);
    EXPECT_EQ(ours, theirs[i]) << "case " << i;
    refused += ours.is_null();
    true_checks += ours.is_boolean() && ours.get<bool>();
  }
  // The random byte strings were refused, and half the checks hold.
  EXPECT_EQ(refused, 20);
  EXPECT_EQ(true_checks, 30);
}

}  // namespace
}  // namespace corvex::bn254
