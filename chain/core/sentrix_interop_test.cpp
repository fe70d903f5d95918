// Sentrix aggregates against an independent BLS implementation (@noble/curves): an
// aggregate made there over our sign bytes validates against our pool, and one made here
// verifies there under the weighted sum of the same keys.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chain/core/keys_test_util.h"
#include "chain/core/sentrix.h"
#include "chain/crypto/bls/bls.h"
#include "platform/testkit/testkit.h"

namespace corvex::core {
namespace {

using crypto::bls::SecretKey;
using testkit::BytesToHex;
using testkit::HexToBytes;

SecretKey KeyFromSeed(uint8_t seed) {
  return testkeys::BlsKey([seed](size_t i) { return seed * 13 + 3 * i; });
}

TEST(SentrixInterop, AggregatesAgreeWithNoble) {
  if (!testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";

  // Four candidates with stake, one withdrawn candidate between them that the
  // multipliers must not count.
  SentrixCandidatePool pool;
  std::vector<SecretKey> keys;
  for (uint8_t i = 0; i < 5; ++i) {
    common::Address holder{};
    holder[0] = static_cast<uint8_t>(0x10 * (i + 1));
    common::Address source{};
    source[19] = 0xee;
    SecretKey k = KeyFromSeed(i + 1);
    ASSERT_TRUE(pool.DepositStake(source, holder, MinSentrixStakeDeposit, k.PublicKey(), 100));
    if (i == 2) {
      ASSERT_TRUE(pool.WithdrawStake(source, holder, 100));
    } else {
      keys.push_back(k);
    }
  }
  const std::vector<uint32_t> weights = {1, 0, 3, 1};

  AggregatedVotes ours;
  ours.Block =
      common::HexToHash("0x9a5b7b1c6a1f0e4c7d2d83e9b4c1f0aa55aa55aa0102030405060708090a0b0c");
  ours.Sxcp = pool.Hash();
  ours.Multiplies.assign(keys.size(), 0);
  ours.Signature = crypto::bls::Signature();
  AggregatedVotes other = *ours.Copy();
  ASSERT_TRUE(ours.Sign(keys[0], 0));
  ASSERT_TRUE(ours.Sign(keys[3], 3));
  ASSERT_TRUE(other.Sign(keys[2], 2));
  auto merged = ours.Merge(other);
  ASSERT_TRUE(merged && *merged);
  AggregatedVotes sum = **merged;
  // Merging never counts a signer twice; a weight of 3 is built by hand, as a peer
  // could send it.
  sum.Multiplies[2] = 3;
  for (int i = 0; i < 2; ++i) sum.Signature->Aggregate(keys[2].Sign(ours.SignBytes()));
  ASSERT_EQ(sum.Multiplies, weights);
  ASSERT_TRUE(sum.Validate(pool).IsOK()) << sum.Validate(pool).Message;

  nlohmann::json req = {{"msg", BytesToHex(ours.SignBytes())},
                        {"secrets", nlohmann::json::array()},
                        {"weights", weights},
                        {"check", BytesToHex(sum.Signature->ToBytes())}};
  for (const SecretKey& k : keys) req["secrets"].push_back(BytesToHex(k.ToBytes()));
  auto r = testkit::RunNode("sentrix_bls_oracle.mjs", {}, req.dump());
  ASSERT_EQ(r.exit_code, 0) << r.output;
  auto resp = nlohmann::json::parse(r.output);

  // The same keys on both sides.
  ASSERT_EQ(resp["pubkeys"].size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(resp["pubkeys"][i].get<std::string>(), BytesToHex(keys[i].PublicKey().ToBytes()));
  }
  // Ours verifies there.
  EXPECT_TRUE(resp["aggregate_verifies"].get<bool>());
  EXPECT_TRUE(resp["check_verifies"].get<bool>());

  // Theirs validates here, through the record's own decoder as a peer's would.
  auto sig = crypto::bls::SignatureFromBytes(HexToBytes(resp["aggregate"].get<std::string>()));
  ASSERT_TRUE(sig) << sig.error().message();
  AggregatedVotes theirs;
  theirs.Block = ours.Block;
  theirs.Sxcp = pool.Hash();
  theirs.Multiplies = weights;
  theirs.Signature = *sig;
  auto wire = rlp::EncodeToBytes(theirs);
  ASSERT_TRUE(wire);
  AggregatedVotes received;
  ASSERT_TRUE(rlp::DecodeBytes(*wire, &received));
  common::Result res = received.Validate(pool);
  EXPECT_TRUE(res.IsOK()) << res.Message;
  EXPECT_TRUE(received.Signature->Equals(*sum.Signature));

  // Under other weights their aggregate fails here.
  received.Multiplies = {1, 0, 1, 1};
  EXPECT_EQ(received.Validate(pool).Message, "signature verification failed");
}

}  // namespace
}  // namespace corvex::core
