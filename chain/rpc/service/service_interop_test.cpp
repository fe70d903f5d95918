// Signing with the node key and the staking summary, checked by independent peers:
// ethers.verifyMessage for WalletSign, and for the summary the check value, the proof
// of possession under @noble/curves and the signer of the proof.
#include <gtest/gtest.h>

#include "chain/common/hex.h"
#include "chain/crypto/keys/keccak.h"
#include "chain/rpc/service/service_test_util.h"
#include "chain/rpc/service/summary.h"

namespace corvex::rpc::service {
namespace {

using testutil::ServiceRig;

// A client for a loopback port where no server is expected. Signing and the summary use just the
// miner's keys, so the tests below never need a chain answer.
std::shared_ptr<client::Client> InteropDown() {
  return std::make_shared<client::HTTPClient>("http://127.0.0.1:1/rpc");
}

TEST(OmbrelServiceInterop, WalletSignIsAPersonalMessageSignatureOfTheNodeKey) {
  ServiceRig rig(InteropDown());
  const std::string msg = "abc";
  std::string sig = rig.Result("WalletSign", Json::array({{{"msg", msg}}}))["signature"];
  // R, S and V take 32 + 32 + 1 = 65 bytes, which is 130 hex digits with no 0x in front.
  ASSERT_EQ(sig.size(), 130u);
  // The signed text: 0x19, "Ethereum Signed Message:", a line feed, "3abc".
  std::string text =
      "\x19"
      "Ethereum Signed Message:\n3abc";
  auto recovered = crypto::SignatureFromBytes(common::Hex2Bytes(sig))
                       .RecoverSignerAddress(std::span<const uint8_t>(
                           reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(recovered);
  EXPECT_EQ(recovered->Hex(), rig.miner.miner->ID()) << "the node key, not the wallet key";
  EXPECT_NE(*recovered, rig.wallet.wallet->GetAddress());
  // The skip comes after the checks that need no peer, so those still run on a machine without the
  // interop tools.
  if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  // The second message has five characters but six bytes, as the accented letter takes two in
  // UTF-8. Its signed text must therefore carry the length 6; a count of characters would make the
  // peer recover another address.
  Json tasks = {
      {{"op", "verifyMessage"}, {"msg", msg}, {"sig", sig}},
      {{"op", "verifyMessage"},
       {"msg", "h\xC3\xA9llo"},
       {"sig", rig.Result("WalletSign", Json::array({{{"msg", "h\xC3\xA9llo"}}}))["signature"]}}};
  auto r = corvex::testkit::RunNode("node_rpc_oracle.mjs", {}, tasks.dump());
  ASSERT_EQ(r.exit_code, 0) << r.output;
  Json out = Json::parse(r.output);
  EXPECT_EQ(out[0]["address"], rig.miner.miner->ID());
  EXPECT_EQ(out[1]["address"], rig.miner.miner->ID()) << "the length counts bytes";
}

TEST(OmbrelServiceInterop, SummaryIs524CharactersWithACheckValueAndAValidProof) {
  ServiceRig rig(InteropDown());
  std::string s = rig.Result("GetNimbarNodeSummary")["Summary"];
  // The parts have fixed widths, 42 + 96 + 192 + 130 + 64 = 524, which is what lets the checks
  // below cut them out by offset.
  ASSERT_EQ(s.size(), kSummaryLength);
  EXPECT_EQ(s.substr(0, 42), rig.miner.miner->ID()) << "the address in its checksum form";
  EXPECT_EQ(s.substr(42, 96), common::Bytes2Hex(rig.miner.miner->BlsPublicKey().ToBytes()));
  // The first four parts end at 42 + 96 + 192 + 130 = 460. The check value is the hash of those
  // characters as text, so the hex is not decoded before hashing.
  std::string head = s.substr(0, 460);
  EXPECT_EQ(s.substr(460), common::Bytes2Hex(crypto::Keccak256(std::span<const uint8_t>(
                               reinterpret_cast<const uint8_t*>(head.data()), head.size()))));
  if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  Json tasks = {{{"op", "summary"}, {"summary", s}}};
  auto r = corvex::testkit::RunNode("node_rpc_oracle.mjs", {}, tasks.dump());
  ASSERT_EQ(r.exit_code, 0) << r.output;
  Json out = Json::parse(r.output)[0];
  EXPECT_EQ(out["length"], 524);
  EXPECT_EQ(out["checkOk"], true);
  EXPECT_EQ(out["popOk"], true) << "the proof of possession under noble";
  EXPECT_EQ(out["signer"], rig.miner.miner->ID()) << "the proof signed by the node key";
  EXPECT_EQ(out["checksummed"], true);
}

TEST(OmbrelServiceInterop, SummaryWithoutABlsKeyFails) {
  // The empty BLS key is refused before anything is signed, so the default node key is never used.
  auto s = NodeSummary(common::Address{}, crypto::bls::SecretKey(), crypto::PrivateKey());
  ASSERT_FALSE(s);
  // rfind with position 0 can match just at the start, so this tests the prefix and leaves the
  // cause after it open.
  EXPECT_EQ(s.error().message().rfind("Failed to get BLS key: ", 0), 0u) << s.error().message();
}

}  // namespace
}  // namespace corvex::rpc::service
