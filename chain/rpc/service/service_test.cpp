// The "ombrel" methods through the JSON-RPC codec: status, peers, version, the
// local-caller guard, the wallet methods, sends (dry run, synchronous, asynchronous,
// remote failure, deadline), the account lookup and the texts that reach the log.
#include "chain/rpc/service/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "chain/common/hex.h"
#include "chain/crypto/keys/keccak.h"
#include "chain/ledger/types/tx_wire.h"
#include "chain/log/log_capture_test_util.h"
#include "chain/rpc/client/fake_endpoint_test_util.h"
#include "chain/rpc/service/logger.h"
#include "chain/rpc/service/send_tx.h"
#include "chain/rpc/service/service_test_util.h"
#include "chain/wallet/key_derivation.h"
#include "chain/wallet/softwallet/keystore/keystore.h"
#include "platform/testkit/testkit.h"

namespace corvex::rpc::service {
namespace {

namespace lt = ledger::types;
using testutil::kLocal;
using testutil::ServiceRig;
using wallet::testutil::kMnemonic12;
using wallet::testutil::kMnemonic24;

// An endpoint nothing listens on.
std::shared_ptr<client::Client> Down() {
  return std::make_shared<client::HTTPClient>("http://127.0.0.1:1/rpc");
}

bool WaitFor(const std::function<bool()>& cond) { return testkit::Eventually(cond); }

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
  EXPECT_NEAR(std::stoll(s["current_time"].get<std::string>()), now, 60);

  rig.miner.Start();
  rig.miner.miner->AddMessage(uptime::testutil::BlockAt(1001));
  ASSERT_TRUE(WaitFor([&] { return rig.miner.miner->GetTipHeight() == 1001; }))
      << "the miner did not take the block";
  EXPECT_EQ(rig.Result("GetStatus")["current_height"], "1000");
}

TEST(OmbrelService, PeersAndVersion) {
  ServiceRig rig(Down());
  rig.miner.net->AddPeer("0xChain", common::NodeTypeBlockchainNode);
  rig.miner.net->AddPeer("0xNimbar", common::NodeTypeNimbarNode);
  EXPECT_EQ(rig.Result("GetPeers", nullptr)["peers"], Json::array({"0xChain", "0xNimbar"}));
  EXPECT_EQ(rig.Result("GetPeers", Json::array({{{"skip_nimbar_node", true}}}))["peers"],
            Json::array({"0xChain"}));
  Json v = rig.Result("GetVersion");
  EXPECT_EQ(v["version"], "0.0.1");
  EXPECT_TRUE(std::regex_match(v["git_hash"].get<std::string>(), std::regex("[0-9a-f]{40}")))
      << v.dump();
  EXPECT_FALSE(v["timestamp"].get<std::string>().empty());
}

TEST(OmbrelService, WalletMethodsAndSigningServeLocalCallersOnly) {
  ServiceRig rig(Down());
  const Json pw = Json::array({{{"password", ""}}});
  struct Caller {
    const char* what;
    std::string remote;
    std::optional<std::string> origin;
    bool allowed;
  } callers[] = {
      {"loopback, no Origin", kLocal, std::nullopt, true},
      {"IPv6 loopback", "[::1]:5000", std::nullopt, true},
      {"loopback page", kLocal, "http://localhost:3000", true},
      {"another host", "192.168.1.20:5000", std::nullopt, false},
      {"a web page elsewhere", kLocal, "https://evil.example", false},
      {"a page named like loopback", kLocal, "http://127.0.0.1.evil.example", false},
      {"a sandboxed page", kLocal, "null", false},
      {"no peer address", "", std::nullopt, false},
  };
  const char* guarded[] = {"WalletExportKey",      "WalletExportKeyStore", "WalletImportKey",
                           "WalletChangePassword", "WalletSend",           "WalletSign"};
  for (const auto& c : callers) {
    SCOPED_TRACE(c.what);
    for (const char* m : guarded) {
      Json r = rig.Call(m, pw, c.remote, c.origin);
      bool refused = r.contains("error") &&
                     r["error"]["message"] == "Wallet methods are served to local callers only";
      EXPECT_EQ(refused, !c.allowed) << m << ": " << r.dump();
      if (refused) EXPECT_EQ(r["error"]["code"], -32000);
    }
    // The others stay open to anyone.
    EXPECT_FALSE(rig.Call("GetStatus", Json::array(), c.remote, c.origin).contains("error"));
  }
}

TEST(OmbrelService, WalletImportExportAndPasswordChange) {
  ServiceRig rig(Down());
  auto& w = *rig.wallet.wallet;
  EXPECT_EQ(
      rig.ErrorOf("WalletImportKey", Json::array({{{"password", "x"}, {"mnemonic", kMnemonic12}}})),
      "Password doesn't match");
  EXPECT_EQ(rig.ErrorOf("WalletImportKey",
                        Json::array({{{"password", ""}, {"mnemonic", "abandon abandon"}}})),
            "Invalid mnemonic");
  EXPECT_EQ(rig.Result("WalletImportKey",
                       Json::array({{{"password", ""}, {"mnemonic", kMnemonic12}}}))["ok"],
            true);
  EXPECT_EQ(w.GetAddress(), wallet::KeyFromMnemonic(kMnemonic12)->PublicKey().Address());
  Json e = rig.Result("WalletExportKey", Json::array({{{"password", ""}}}));
  EXPECT_EQ(e["mnemonic"], kMnemonic12);
  EXPECT_EQ(e["ok"], true);

  EXPECT_EQ(rig.ErrorOf("WalletChangePassword",
                        Json::array({{{"old_password", "bad"}, {"new_password", "n"}}})),
            "Old password is incorrect");
  EXPECT_EQ(rig.Result("WalletChangePassword",
                       Json::array({{{"old_password", ""}, {"new_password", "n"}}}))["ok"],
            true);
  for (const char* m : {"WalletExportKey", "WalletExportKeyStore", "WalletImportKey"}) {
    EXPECT_EQ(rig.ErrorOf(m, Json::array({{{"password", ""}, {"mnemonic", kMnemonic24}}})),
              "Password doesn't match")
        << m;
  }
  Json ks = rig.Result("WalletExportKeyStore",
                       Json::array({{{"password", "n"}, {"keystore_password", "file"}}}));
  ASSERT_TRUE(ks["keystore"].is_object()) << "the key file is embedded as an object";
  auto key = keystore::DecryptKey(ks["keystore"].dump(), "file");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->Address, w.GetAddress());
}

TEST(OmbrelService, SendChecksPasswordThenAmountThenRecipient) {
  ServiceRig rig(Down());
  auto send = [](Json fields) {
    Json base = {{"to", "0x" + std::string(40, 'a')},
                 {"amount", {{"corvexwei", "1"}}},
                 {"password", ""},
                 {"sequence", "3"},
                 {"dryrun", true}};
    for (auto& [k, v] : fields.items()) base[k] = v;
    return Json::array({base});
  };
  EXPECT_EQ(rig.ErrorOf("WalletSend", send({{"password", "x"}, {"amount", nullptr}})),
            "Password doesn't match");
  EXPECT_EQ(rig.ErrorOf("WalletSend", send({{"amount", nullptr}})), "Not sending zero tokens!");
  EXPECT_EQ(rig.ErrorOf("WalletSend", send({{"amount", {{"corvexwei", "0"}, {"zoltwei", "0"}}}})),
            "Not sending zero tokens!");
  for (const std::string& to :
       {std::string("0x1234"), std::string(41, 'a'), std::string("0x") + std::string(39, 'a') + "g",
        std::string(""), std::string("0x0x") + std::string(38, 'a')}) {
    EXPECT_EQ(rig.ErrorOf("WalletSend", send({{"to", to}})), "Invalid recipient address") << to;
  }
  EXPECT_FALSE(rig.Call("WalletSend", send({{"to", std::string(40, 'B')}})).contains("error"))
      << "40 digits without 0x, any case";
}

class OmbrelServiceFake : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
    fake_ = std::make_unique<client::testutil::FakeEndpoint>();
    ASSERT_TRUE(fake_->ok()) << "the fake endpoint did not start";
  }
  Json Requests() {
    client::HTTPClient c(fake_->Url("/rpc"));
    netrpc::ValueOf<Json> out;
    EXPECT_TRUE(c.Call("test.Requests", Json::array(), &out));
    return out.value();
  }
  std::unique_ptr<client::testutil::FakeEndpoint> fake_;
};

TEST_F(OmbrelServiceFake, DryRunSendDecodesAsTheSignedTransactionAndSendsNothing) {
  ServiceRig rig(std::make_shared<client::HTTPClient>(fake_->Url("/rpc")));
  ASSERT_TRUE(rig.wallet.wallet->SetMnemonic("", kMnemonic12));
  const std::string to = "0x" + std::string(38, '0') + "2a";
  Json r = rig.Result("WalletSend", Json::array({{{"to", to},
                                                  {"amount", {{"zoltwei", "5000"}}},
                                                  {"sequence", "7"},
                                                  {"password", ""},
                                                  {"dryrun", true}}}));
  EXPECT_TRUE(r["block"].is_null());
  auto bytes = common::Hex2Bytes(r["tx_bytes"].get<std::string>());
  EXPECT_EQ(r["hash"], "0x" + common::Bytes2Hex(crypto::Keccak256(bytes)));
  EXPECT_TRUE(Requests().empty()) << "a dry run reaches no endpoint";

  auto decoded = lt::TxFromBytes(bytes);
  ASSERT_TRUE(decoded) << decoded.error().message();
  auto* tx = dynamic_cast<lt::SendTx*>(decoded->get());
  ASSERT_NE(tx, nullptr) << "not a send transaction";
  const common::Address from = rig.wallet.wallet->GetAddress();
  const mpz_class fee("1000000000000");
  EXPECT_TRUE(tx->Fee.IsEqual(lt::Coins{mpz_class(0), fee}));
  ASSERT_EQ(tx->Inputs.size(), 1u);
  EXPECT_EQ(tx->Inputs[0].Address, from);
  EXPECT_TRUE(tx->Inputs[0].Coins.IsEqual(lt::Coins{mpz_class(0), fee + 5000}))
      << "amount plus fee";
  EXPECT_EQ(tx->Inputs[0].Sequence, 7u);
  ASSERT_EQ(tx->Outputs.size(), 1u);
  EXPECT_EQ(tx->Outputs[0].Address, common::HexToAddress(to));
  EXPECT_TRUE(tx->Outputs[0].Coins.IsEqual(lt::NewCoins(0, 5000)));
  ASSERT_TRUE(tx->Inputs[0].Signature);
  EXPECT_TRUE(tx->Inputs[0].Signature->Verify(tx->SignBytes("privatenet"), from))
      << "signed for genesis.chainID by the wallet key";

  // The same bytes as an independent decoder reads them: code 2, then
  // [fee [0, 10^12], [[from, [0, amount + fee], 7, signature]], [[to, [0, amount]]]].
  Json tasks = {{{"op", "rlp"}, {"hex", r["tx_bytes"]}}};
  auto out = corvex::testkit::RunNode("node_rpc_oracle.mjs", {}, tasks.dump());
  ASSERT_EQ(out.exit_code, 0) << out.output;
  Json items = Json::parse(out.output)[0]["items"];
  ASSERT_EQ(items.size(), 2u) << items.dump();
  EXPECT_EQ(items[0], "02");
  Json body = items[1];
  EXPECT_EQ(body[0], Json::array({"", "e8d4a51000"}));
  EXPECT_EQ(body[1][0][0], common::Bytes2Hex(from));
  EXPECT_EQ(body[1][0][1], Json::array({"", "e8d4a52388"}));
  EXPECT_EQ(body[1][0][2], "07");
  EXPECT_EQ(body[1][0][3].get<std::string>().size(), 130u);
  EXPECT_EQ(body[2], Json::array({Json::array({common::Bytes2Hex(common::HexToAddress(to)),
                                               Json::array({"", "1388"})})}));
}

TEST_F(OmbrelServiceFake, SendsBroadcastWithTheRemoteSequence) {
  ServiceRig rig(std::make_shared<client::HTTPClient>(fake_->Url("/rpc")));
  auto args = [](bool async) {
    return Json::array({{{"to", std::string(40, '1')},
                         {"amount", {{"corvexwei", "1"}}},
                         {"password", ""},
                         {"async", async}}});
  };
  Json sync = rig.Result("WalletSend", args(false));
  auto bytes = common::Hex2Bytes(sync["tx_bytes"].get<std::string>());
  EXPECT_EQ(sync["hash"], "0x" + common::Bytes2Hex(crypto::Keccak256(bytes)))
      << "the computed hash stays";
  auto decoded = lt::TxFromBytes(bytes);
  ASSERT_TRUE(decoded) << decoded.error().message();
  auto* tx = dynamic_cast<lt::SendTx*>(decoded->get());
  ASSERT_NE(tx, nullptr);
  EXPECT_EQ(tx->Inputs[0].Sequence, 42u) << "the remote sequence 41 plus one";
  Json async = rig.Result("WalletSend", args(true));
  std::string fe = "0x";
  for (int i = 0; i < 32; ++i) fe += "fe";
  EXPECT_EQ(async["hash"], fe) << "the remote answer replaces the hash";

  Json log = Requests();
  std::vector<std::string> methods;
  for (const auto& q : log) methods.push_back(Json::parse(q["body"].get<std::string>())["method"]);
  EXPECT_EQ(methods,
            (std::vector<std::string>{"corvex.GetAccount", "corvex.BroadcastRawTransaction",
                                      "corvex.GetAccount", "corvex.BroadcastRawTransactionAsync"}));
  Json get = Json::parse(log[0]["body"].get<std::string>())["params"][0];
  EXPECT_EQ(get["address"], rig.wallet.wallet->GetAddress().Hex()) << "the checksum form";
  EXPECT_EQ(get["preview"], true);
}

TEST(OmbrelService, SendWithTheEndpointDownBuildsSequenceOneThenFails) {
  ServiceRig rig(Down());
  WalletSendArgs a;
  a.To = std::string(40, 'c');
  a.Amount = lt::NewCoins(3, 0);
  auto client = Down();
  auto tx = PrepareSendTx(a, "privatenet", *rig.wallet.wallet, *client);
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_EQ(tx->Inputs[0].Sequence, 1u);
  EXPECT_TRUE(tx->Fee.IsEqual(lt::Coins{mpz_class(0), mpz_class("1000000000000")}));
  EXPECT_TRUE(tx->Inputs[0].Coins.IsEqual(lt::Coins{mpz_class(3), mpz_class("1000000000000")}));
  std::string err = rig.ErrorOf(
      "WalletSend",
      Json::array({{{"to", a.To}, {"amount", {{"corvexwei", "3"}}}, {"password", ""}}}));
  EXPECT_EQ(err.rfind("http: POST http://127.0.0.1:1/rpc", 0), 0u) << err;
}

TEST(OmbrelService, AccountLookupFailureAnswersAZeroAccountAndLogs) {
  ServiceRig rig(Down());
  log::LogCapture capture(Logger().logger());
  Json r = rig.Result("WalletGetAccount", Json::array({{{"address", "ignored"}}}));
  EXPECT_EQ(r["ok"], true);
  Json want = {{"address", rig.wallet.wallet->GetAddressStr()},
               {"sequence", "0"},
               {"coins", {{"corvexwei", "0"}, {"zoltwei", "0"}}},
               {"reserved_funds", nullptr},
               {"last_updated_block_height", "0"},
               {"root", "0x" + std::string(64, '0')},
               {"code", "0x" + std::string(64, '0')}};
  EXPECT_EQ(r["account"], want);
  EXPECT_NE(capture.Contents().find("corvex.GetAccount: error=http: POST"), std::string::npos)
      << capture.Contents();
}

TEST_F(OmbrelServiceFake, AccountLookupAnswersTheRemoteAccountUnderTheWalletAddress) {
  ServiceRig rig(std::make_shared<client::HTTPClient>(fake_->Url("/rpc")));
  // Any caller may look the account up.
  Json r = rig.Call("WalletGetAccount", Json::array(), "203.0.113.9:4000");
  ASSERT_FALSE(r.contains("error")) << r.dump();
  Json acc = r["result"]["account"];
  EXPECT_EQ(acc["address"], rig.wallet.wallet->GetAddressStr());
  EXPECT_EQ(acc["sequence"], "41");
  EXPECT_EQ(acc["coins"], Json({{"corvexwei", "5"}, {"zoltwei", "6"}}));
  EXPECT_EQ(acc["reserved_funds"], Json::array());
  EXPECT_EQ(acc["last_updated_block_height"], "7");
  EXPECT_EQ(acc["root"], "0x" + std::string(64, '1'));
  EXPECT_EQ(acc["code"], "0x" + std::string(64, '2'));
  Json get = Json::parse(Requests()[0]["body"].get<std::string>())["params"][0];
  EXPECT_EQ(get, Json({{"name", ""},
                       {"address", rig.wallet.wallet->GetAddressStr()},
                       {"height", "0"},
                       {"preview", false}}));

  // The reserved funds come back as the chain sent them: a list, or null for null or none.
  const Json fund = {{"collateral", {{"corvexwei", "1"}, {"zoltwei", "0"}}},
                     {"initial_fund", {{"corvexwei", "2"}, {"zoltwei", "0"}}},
                     {"used_fund", {{"corvexwei", "0"}, {"zoltwei", "0"}}},
                     {"resource_ids", Json::array()},
                     {"end_block_height", "100"},
                     {"reserve_sequence", "3"},
                     {"transfer_records", Json::array()}};
  struct Case {
    const char* name;
    std::optional<Json> sent;  // none: the member is left out
    Json want;
  } cases[] = {
      {"an empty list", Json::array(), Json::array()},
      {"null", Json(nullptr), Json(nullptr)},
      {"no member", std::nullopt, Json(nullptr)},
      {"one fund", Json::array({fund}), Json::array({fund})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json remote = {{"sequence", "41"},
                   {"coins", {{"corvexwei", "5"}, {"zoltwei", "6"}}},
                   {"last_updated_block_height", "7"},
                   {"root", "0x" + std::string(64, '1')},
                   {"code", "0x" + std::string(64, '2')}};
    if (c.sent) remote["reserved_funds"] = *c.sent;
    client::HTTPClient setter(fake_->Url("/rpc"));
    netrpc::ValueOf<Json> done;
    ASSERT_TRUE(setter.Call("test.SetAccount", Json::array({remote}), &done));
    Json got = rig.Result("WalletGetAccount", Json::array())["account"];
    EXPECT_EQ(got["reserved_funds"], c.want) << got.dump();
  }
}

TEST_F(OmbrelServiceFake, ChainWorkPastTheDeadlineFailsAndItsLateResultIsDropped) {
  ServiceRig rig(std::make_shared<client::HTTPClient>(fake_->Url("/late")));
  rig.miner.cfg.Set("rpc.timeoutSecs", int64_t{1});
  EXPECT_EQ(rig.ErrorOf("WalletGetAccount"), "It took too long to process RPC");
  EXPECT_EQ(rig.ErrorOf("WalletSend", Json::array({{{"to", std::string(40, '1')},
                                                    {"amount", {{"corvexwei", "1"}}},
                                                    {"password", ""}}})),
            "It took too long to process RPC");
  // The rig's end waits for the late workers, which end normally.
}

TEST(OmbrelService, NoSecretReachesALogLine) {
  log::LogCapture rpcLog(Logger().logger());
  log::LogCapture stdLog(*log::StandardLogger());
  {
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
  EXPECT_NE(lines.find("corvex.GetAccount: error="), std::string::npos) << "the log was captured";
  for (const char* secret : {"s3cret", "legal winner", "abandon", "ciphertext"}) {
    EXPECT_EQ(lines.find(secret), std::string::npos) << secret << " in: " << lines;
  }
}

}  // namespace
}  // namespace corvex::rpc::service
