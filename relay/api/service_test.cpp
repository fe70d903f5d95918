// The wallet methods with this node's settings (service.h): the chain ID they sign for,
// the logger of a failed account lookup. Their own cases are in
// chain/rpc/service/wallet_methods_test.cpp.
#include "relay/api/service.h"

#include <gtest/gtest.h>

#include "chain/common/hex.h"
#include "chain/rpc/service/wallet_methods_test_util.h"
#include "platform/testkit/testkit.h"
#include "relay/common/config_defaults.h"
#include "relay/common/log_test_util.h"

namespace corvex::relay::api {
namespace {

using rpc::service::Json;
using rpc::service::testutil::Down;

// The wallet methods under "corvex" with the node's settings and configuration defaults.
struct CorvexServiceRig : rpc::service::testutil::WalletMethodsRig {
  explicit CorvexServiceRig(std::shared_ptr<rpc::client::Client> c)
      : WalletMethodsRig(std::move(c), WalletOptions(), kServiceName) {
    common::InitDefaultConfig(cfg);
  }
};

Json Params(Json record) { return Json::array({std::move(record)}); }

TEST(FlarnWalletMethods, AccountLookupWithTheChainDownIsLoggedOnTheApiLogger) {
  CorvexServiceRig rig(Down());
  common::testutil::CapturedLog log;
  Json r = rig.Result("WalletGetAccount", Params({{"address", "ignored"}}));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["account"]["address"], rig.wallet.wallet->GetAddressStr());
  bool logged = false;
  for (const auto& e : log.entries) {
    logged |= e.logger == "API" && e.level == common::Level::kError &&
              e.message.rfind("corvex.GetAccount: error=http: POST", 0) == 0;
  }
  EXPECT_TRUE(logged) << "the error line on the API logger";
}

using FlarnWalletMethodsFake = rpc::service::testutil::FakeChainTest;

TEST_F(FlarnWalletMethodsFake, SendsAreSignedForTheConfiguredChain) {
  CorvexServiceRig rig(Client());
  rig.cfg.Set("corvex.chain_id", "flarn-testnet");
  Json r = rig.Result("WalletSend", Params({{"to", "0x" + std::string(38, '0') + "2a"},
                                            {"amount", {{"corvexwei", "3"}, {"zoltwei", "5000"}}},
                                            {"password", ""},
                                            {"dryrun", true}}));
  auto tx = rpc::service::testutil::DecodeSendTx(r);
  ASSERT_TRUE(tx);

  // The signature as an independent secp256k1 implementation sees it, for the configured
  // chain and for the default one.
  Json tasks = Json::array();
  for (const char* chain : {"flarn-testnet", "mainnet"}) {
    tasks.push_back(Json{{"signBytes", corvex::common::Bytes2Hex(tx->SignBytes(chain))},
                         {"sig", corvex::common::Bytes2Hex(tx->Inputs[0].Signature->ToBytes())}});
  }
  auto out = testkit::RunNode("flarn_send_oracle.mjs", {}, tasks.dump());
  ASSERT_EQ(out.exit_code, 0) << out.output;
  Json got = Json::parse(out.output);
  EXPECT_EQ(got[0]["signer"], rig.wallet.wallet->GetAddressStr()) << "signed by the wallet key";
  EXPECT_EQ(got[0]["valid"], true);
  EXPECT_NE(got[1]["signer"], rig.wallet.wallet->GetAddressStr())
      << "not signed for the default chain";
}

}  // namespace
}  // namespace corvex::relay::api
