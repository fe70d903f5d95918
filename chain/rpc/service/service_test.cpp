// The "ombrel" methods through the JSON-RPC codec: status, peers, version, the
// local-caller guard of signing, the wallet methods with this node's settings (chain ID,
// logger, deadline) and the texts that reach the log.
#include "chain/rpc/service/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "chain/log/log_capture_test_util.h"
#include "chain/rpc/service/logger.h"
#include "chain/rpc/service/service_test_util.h"
#include "platform/testkit/testkit.h"

namespace corvex::rpc::service {
namespace {

using testutil::Down;
using testutil::kLocal;
using testutil::ServiceRig;
using wallet::testutil::kMnemonic12;
using wallet::testutil::kMnemonic24;

// The miner handles messages on its own schedule, so tests poll for the effect instead of reading
// the state straight after AddMessage.
bool WaitFor(const std::function<bool()>& cond) { return testkit::Eventually(cond); }

// Covers both ends of the height rule: with no tip the answer is 0 instead of a wrapped unsigned
// number, and with a tip it is one less than the tip.
TEST(OmbrelService, StatusReportsTheNodeAndTheHeightBelowTheTip) {
  ServiceRig rig(Down());
  Json s = rig.Result("GetStatus");
  EXPECT_EQ(s["address"], rig.miner.miner->ID());
  EXPECT_EQ(s["peer_id"], "0xSelf");
  EXPECT_EQ(s["chain_id"], "testnet");
  EXPECT_EQ(s["current_height"], "0") << "no tip yet";
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // The service reads the clock itself, a little before or after this test does, so the times are
  // compared with a minute's tolerance.
  EXPECT_NEAR(std::stoll(s["current_time"].get<std::string>()), now, 60);

  // The miner starts only now, so the status read above is sure to have seen it without a tip.
  rig.miner.Start();
  rig.miner.miner->AddMessage(uptime::testutil::BlockAt(1001));
  // GetStatus reads whatever tip the miner holds at that moment. Waiting for 1001 first makes the
  // expected 1001 - 1 = 1000 certain.
  ASSERT_TRUE(WaitFor([&] { return rig.miner.miner->GetTipHeight() == 1001; }))
      << "the miner did not take the block";
  EXPECT_EQ(rig.Result("GetStatus")["current_height"], "1000");
}

TEST(OmbrelService, PeersAndVersion) {
  ServiceRig rig(Down());
  rig.miner.net->AddPeer("0xChain", common::NodeTypeBlockchainNode);
  rig.miner.net->AddPeer("0xNimbar", common::NodeTypeNimbarNode);
  // Null parameters leave the arguments at their defaults, so the peers of both node types are
  // listed. JSON arrays compare in order, so the order of the peers is checked too.
  EXPECT_EQ(rig.Result("GetPeers", nullptr)["peers"], Json::array({"0xChain", "0xNimbar"}));
  EXPECT_EQ(rig.Result("GetPeers", Json::array({{{"skip_nimbar_node", true}}}))["peers"],
            Json::array({"0xChain"}));
  Json v = rig.Result("GetVersion");
  EXPECT_EQ(v["version"], "0.0.1");
  // Checks the form alone, 40 lower-case hex digits, because the revision differs from build to
  // build.
  EXPECT_TRUE(std::regex_match(v["git_hash"].get<std::string>(), std::regex("[0-9a-f]{40}")))
      << v.dump();
  EXPECT_FALSE(v["timestamp"].get<std::string>().empty());
}

TEST(OmbrelService, SigningAndTheWalletMethodsServeLocalCallersOnly) {
  ServiceRig rig(Down());
  // Both guarded methods get these same parameters. A served call may still fail for a reason of
  // its own, so the loop looks for the refusal's exact text and not for just any error.
  const Json pw = Json::array({{{"password", ""}}});
  // The wallet methods' own guard has its cases in wallet_methods_test.cpp; here the
  // node's signing method, and one wallet method as this service registers it.
  const char* guarded[] = {"WalletSign", "WalletExportKey"};
  for (const auto& c : testutil::kCallers) {
    SCOPED_TRACE(c.what);
    for (const char* m : guarded) {
      Json r = rig.Call(m, pw, c.remote, c.origin);
      bool refused = r.contains("error") &&
                     r["error"]["message"] == "Wallet methods are served to local callers only";
      // Works in both directions: a caller that should be served must not be refused, and one that
      // should not be must get this very message.
      EXPECT_EQ(refused, !c.served) << m << ": " << r.dump();
      if (refused) {
        EXPECT_EQ(r["error"]["code"], -32000);
      }
    }
    // The others stay open to anyone.
    EXPECT_FALSE(rig.Call("GetStatus", Json::array(), c.remote, c.origin).contains("error"));
  }
}

using OmbrelServiceFake = testutil::FakeChainTest;

// The wallet methods' own cases are in wallet_methods_test.cpp; these show this node's
// settings: the chain ID, the logger and the time limit.
TEST_F(OmbrelServiceFake, SendsAreSignedForGenesisChainID) {
  ServiceRig rig(Client());
  // Set after the rig has built the service, which works because WalletSend looks the key up when
  // it sends.
  rig.miner.cfg.Set("genesis.chainID", "ombrel-testnet");
  // The sequence is given and the run is dry, so neither the building of the transaction nor a
  // broadcast has to ask the chain.
  Json r = rig.Result("WalletSend", Json::array({{{"to", std::string(40, '2')},
                                                  {"amount", {{"zoltwei", "5000"}}},
                                                  {"sequence", "7"},
                                                  {"password", ""},
                                                  {"dryrun", true}}}));
  auto tx = testutil::DecodeSendTx(r);
  ASSERT_TRUE(tx);
  const common::Address from = rig.wallet.wallet->GetAddress();
  // The chain ID is part of the signed bytes, so a signature made for another chain would not
  // verify here.
  EXPECT_TRUE(tx->Inputs[0].Signature->Verify(tx->SignBytes("ombrel-testnet"), from))
      << "signed for genesis.chainID by the wallet key";
  EXPECT_NE(from, rig.miner.miner->PrivateKey().PublicKey().Address()) << "not the node key";
  EXPECT_TRUE(Calls().empty()) << "a dry run with a sequence reaches no endpoint";
}

TEST(OmbrelService, AccountLookupFailureIsLoggedOnTheRpcLogger) {
  ServiceRig rig(Down());
  // The capture has to be in place before the call, since the line is written while the lookup
  // fails.
  log::LogCapture capture(Logger().logger());
  // The address in the request has no effect: the lookup uses the wallet's own address, and the
  // answer below shows it.
  Json r = rig.Result("WalletGetAccount", Json::array({{{"address", "ignored"}}}));
  // A failed lookup still counts as a successful call, answered with a zero account; the failure
  // shows only in the log.
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["account"]["address"], rig.wallet.wallet->GetAddressStr());
  EXPECT_NE(capture.Contents().find("corvex.GetAccount: error=http: POST"), std::string::npos)
      << capture.Contents();
}

TEST_F(OmbrelServiceFake, ChainWorkPastTheDeadlineFailsAndItsLateResultIsDropped) {
  ServiceRig rig(Client("/late"));
  // Replaces the 60 seconds the rig set, so each call below is cut off after one second.
  rig.miner.cfg.Set("rpc.timeoutSecs", int64_t{1});  // read at each call
  // A lookup normally turns failure into a zero account. Here the limit has passed, so the call
  // fails instead and the failure is not logged.
  EXPECT_EQ(rig.ErrorOf("WalletGetAccount"), "It took too long to process RPC");
  // With no sequence and no dry run the send needs the chain. Whatever error the cut-off work
  // returns, the limit's own error replaces it.
  EXPECT_EQ(rig.ErrorOf("WalletSend", Json::array({{{"to", std::string(40, '1')},
                                                    {"amount", {{"corvexwei", "1"}}},
                                                    {"password", ""}}})),
            "It took too long to process RPC");
  // The rig's end waits for the late workers, which end normally.
}

TEST(OmbrelService, NoSecretReachesALogLine) {
  // Both captures are opened before the rig is built and outlive it, so lines written while it
  // starts or shuts down are searched as well.
  log::LogCapture rpcLog(Logger().logger());
  log::LogCapture stdLog(*log::StandardLogger());
  {
    // The first call asks for the password s3cret-new, which the later ones use, so their order
    // matters. The import with s3cret-wrong tries the mismatch path. Results are ignored because
    // only the log is under test.
    ServiceRig rig(Down());
    (void)rig.Call("WalletChangePassword",
                   Json::array({{{"old_password", ""}, {"new_password", "s3cret-new"}}}));
    (void)rig.Call("WalletImportKey",
                   Json::array({{{"password", "s3cret-new"}, {"mnemonic", kMnemonic24}}}));
    (void)rig.Call("WalletImportKey",
                   Json::array({{{"password", "s3cret-wrong"}, {"mnemonic", kMnemonic12}}}));
    (void)rig.Call("WalletExportKey", Json::array({{{"password", "s3cret-new"}}}));
    (void)rig.Call(
        "WalletExportKeyStore",
        Json::array({{{"password", "s3cret-new"}, {"keystore_password", "s3cret-file"}}}));
    (void)rig.Call("WalletSend", Json::array({{{"to", std::string(40, '1')},
                                               {"amount", {{"corvexwei", "1"}}},
                                               {"password", "s3cret-new"}}}));
    (void)rig.Call("WalletGetAccount");
  }
  std::string lines = rpcLog.Contents() + stdLog.Contents();
  // Without this line an empty capture would pass the search below for the wrong reason.
  EXPECT_NE(lines.find("corvex.GetAccount: error="), std::string::npos) << "the log was captured";
  // Each non-empty password above starts with s3cret, so one search covers them all. A hit on
  // ciphertext, a field name in key files, would mean that an exported file was logged.
  for (const char* secret : {"s3cret", "legal winner", "abandon", "ciphertext"}) {
    EXPECT_EQ(lines.find(secret), std::string::npos) << secret << " in: " << lines;
  }
}

}  // namespace
}  // namespace corvex::rpc::service
