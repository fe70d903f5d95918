// The node's BLS key against an independent BLS implementation (@noble/curves), driven
// through tests/interop/ostrel_bls_oracle.mjs.
#include "chain/uptime/bls_key.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "chain/uptime/uptime_test_util.h"
#include "platform/testkit/testkit.h"

namespace corvex::uptime {
namespace {

using corvex::testkit::BytesToHex;

nlohmann::json Oracle(const std::vector<std::string>& args) {
  auto res = corvex::testkit::RunNode("ostrel_bls_oracle.mjs", args);
  EXPECT_EQ(res.exit_code, 0) << res.output;
  // With exceptions turned off, output that is not JSON gives a discarded value instead of a
  // throw; the derive test's is_object check then stops it.
  return nlohmann::json::parse(res.output, nullptr, false);
}

TEST(BlsKey, ComesFromThePrivateKeyNotFromAnythingPublic) {
  auto key = testutil::NodeKey(0x11);
  auto a = DeriveBlsKey(key), b = DeriveBlsKey(key), other = DeriveBlsKey(testutil::NodeKey(0x12));
  ASSERT_TRUE(a && b && other);
  EXPECT_TRUE(a->Equals(*b)) << "deterministic per node key";
  EXPECT_FALSE(a->Equals(*other));

  // The public key's hex text, which every peer learns, does not give the key.
  std::string pubHex = BytesToHex(key.PublicKey().ToBytes());
  // The hex characters themselves serve as the byte source here, so a derivation that read the
  // public text in place of the private key would give an equal key and fail below.
  auto fromPublic = crypto::bls::GenKey([&](std::span<uint8_t> out) -> Expected<size_t> {
    size_t n = std::min(out.size(), pubHex.size());
    std::copy_n(pubHex.begin(), n, out.begin());
    return n;
  });
  ASSERT_TRUE(fromPublic);
  EXPECT_FALSE(a->Equals(*fromPublic));

  // A default-constructed key must give an error, not a BLS key.
  EXPECT_FALSE(DeriveBlsKey(crypto::PrivateKey()));
}

TEST(BlsKeyInterop, NobleDerivesTheSameKeyAndVerifiesTheMinersVote) {
  if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  testutil::MinerRig rig;
  auto doc = Oracle({"derive", BytesToHex(rig.miner->PrivateKey().ToBytes())});
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["secret"], BytesToHex(rig.miner->BlsKey().ToBytes()));
  EXPECT_EQ(doc["pubkey"], BytesToHex(rig.miner->BlsPublicKey().ToBytes()));

  rig.Start();
  auto checkpoint = testutil::BlockAt(1201);
  // Block 1200 has to come first to set a tip; were 1201 the first block, no vote would be made
  // and the wait below would time out.
  rig.miner->AddMessage(testutil::BlockAt(1200));
  rig.miner->AddMessage(checkpoint);
  ASSERT_TRUE(rig.net->WaitUntil([&] { return rig.miner->CurrentVote() != nullptr; }))
      << "the miner votes on the checkpoint";
  auto vote = rig.miner->CurrentVote();
  // The public key passed is the one the oracle derived, so the miner's signature is checked
  // against the other implementation's own result.
  auto verdict = Oracle({"verify", doc["pubkey"].get<std::string>(), BytesToHex(checkpoint->Hash()),
                         BytesToHex(vote->Signature->ToBytes())});
  EXPECT_EQ(verdict["ok"], true);
}

}  // namespace
}  // namespace corvex::uptime
