// Differential checks against two independent signers (@noble/curves and ethers).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "chain/crypto/secp256k1/secp256k1.h"
#include "platform/testkit/testkit.h"

namespace corvex::crypto::secp256k1 {
namespace {

using corvex::testkit::ToHex;

std::string InteropHex(const std::vector<uint8_t>& v) { return ToHex(std::string(v.begin(), v.end())); }

TEST(Secp256k1Interop, SignaturesByteEqualAndCrossRecover) {
  if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  // The fixed seed makes each run draw the same keys and hashes, so a mismatch can be reproduced.
  std::mt19937_64 rng(20261215);
  struct Case {
    std::vector<uint8_t> key, hash, sig;
  };
  std::vector<Case> cases;
  std::ostringstream req;
  while (cases.size() < 300) {
    Case c{std::vector<uint8_t>(32), std::vector<uint8_t>(32), {}};
    for (auto& b : c.key) b = static_cast<uint8_t>(rng());
    for (auto& b : c.hash) b = static_cast<uint8_t>(rng());
    auto sig = Sign(c.hash, c.key);
    if (!sig) continue;  // a key outside [1, n-1]: astronomically rare
    c.sig = *sig;
    // Written only once Sign has succeeded, just before the case is stored, so request line i
    // belongs to cases[i]. The loops below pair answers with cases by that order alone.
    req << nlohmann::json{{"op", "sign"}, {"key", InteropHex(c.key)}, {"hash", InteropHex(c.hash)}}.dump()
        << "\n";
    cases.push_back(std::move(c));
  }
  auto res = corvex::testkit::RunNode("secp256k1_oracle.mjs", {}, req.str());
  ASSERT_EQ(res.exit_code, 0) << res.output;
  std::istringstream lines(res.output);
  std::ostringstream rec_req;
  std::string line;
  for (const auto& c : cases) {
    ASSERT_TRUE(std::getline(lines, line));
    auto j = nlohmann::json::parse(line);
    // Byte equality can be asked for because nonces come from the key and hash (RFC 6979) and S is
    // in the lower half. With random nonces two correct signers would differ.
    EXPECT_EQ(j["noble"].get<std::string>(), InteropHex(c.sig));
    EXPECT_EQ(j["ethers"].get<std::string>(), InteropHex(c.sig));
    rec_req << nlohmann::json{{"op", "recover"}, {"hash", InteropHex(c.hash)}, {"sig", InteropHex(c.sig)}}.dump()
            << "\n";
  }
  // They recover our signatures to the key we recover.
  auto rec = corvex::testkit::RunNode("secp256k1_oracle.mjs", {}, rec_req.str());
  ASSERT_EQ(rec.exit_code, 0) << rec.output;
  std::istringstream rlines(rec.output);
  // Each case now has three routes to one public key: the peers' recovery, RecoverPubkey, and the
  // base-point multiple of the private key.
  for (const auto& c : cases) {
    ASSERT_TRUE(std::getline(rlines, line));
    auto ours = RecoverPubkey(c.hash, c.sig);
    ASSERT_TRUE(ours);
    EXPECT_EQ(nlohmann::json::parse(line)["pub"].get<std::string>(), InteropHex(*ours));
    // Sign accepted this key, so it lies in [1, n-1] and the multiplication yields a point; that
    // is why p is used without a check.
    auto p = S256().ScalarBaseMult(c.key);
    EXPECT_EQ(S256().Marshal(p->x, p->y), *ours);
  }
}

}  // namespace
}  // namespace corvex::crypto::secp256k1
