// The wallet methods of the "corvex" service through the JSON-RPC codec: the local-caller
// guard, the password methods, the refusals of a send, the chain calls against a fake
// chain RPC endpoint (their exact params, dry run checked under @noble/curves, both
// broadcasts), a chain that is down or too slow.
#include "relay/api/wallet_methods.h"

#include <gtest/gtest.h>

#include "chain/common/hex.h"
#include "chain/crypto/keys/keccak.h"
#include "chain/ledger/types/tx_wire.h"
#include "chain/rpc/client/fake_endpoint_test_util.h"
#include "platform/testkit/testkit.h"
#include "relay/api/wallet_methods_test_util.h"
#include "relay/common/log_test_util.h"

namespace corvex::relay::api {
namespace {

namespace lt = ledger::types;
using testutil::Json;
using testutil::kLocal;
using testutil::WalletMethodsRig;
using wallet::testutil::kMnemonic12;

// An endpoint nothing listens on.
std::shared_ptr<rpc::client::Client> Down() {
  // A loopback port keeps the failure on this machine, with no name lookup or outside network
  // involved; the client's error then starts with "http: POST".
  return std::make_shared<rpc::client::HTTPClient>("http://127.0.0.1:1/rpc");
}

// The service takes its parameters as a list holding one record, so a test writes only the record.
Json Params(Json record) { return Json::array({std::move(record)}); }

// Each inner pair starts with a string, so the JSON library reads the list as an object from
// method name to record. The records are valid for a fresh wallet with the empty password and need
// no working chain: the send is a dry run, and the password change goes from empty to empty, so it
// does not spoil the calls after it.
const Json kGuardedCalls = {
    {"WalletImportKey", {{"password", ""}, {"mnemonic", kMnemonic12}}},
    {"WalletExportKey", {{"password", ""}}},
    {"WalletExportKeyStore", {{"password", ""}, {"keystore_password", "k"}}},
    {"WalletChangePassword", {{"old_password", ""}, {"new_password", ""}}},
    {"WalletSend",
     {{"to", std::string(40, '1')},
      {"amount", {{"zoltwei", "1"}}},
      {"password", ""},
      {"dryrun", true}}},
};

// Runs the five guarded methods against eight callers, 40 calls in all on one rig. A served call
// must come back without an error even though the chain is down, so an error can only mean that
// the guard, or a record in kGuardedCalls, is wrong.
TEST(FlarnWalletMethods, GuardedMethodsAnswerOnlyLoopbackCallersWithoutAForeignOrigin) {
  WalletMethodsRig rig(Down());
  struct Caller {
    std::string remote;
    std::optional<std::string> origin;
    bool served;
  };
  // A caller is served when its remote address is loopback and its origin is either absent or a
  // local one. The refused rows break one condition at a time: a remote machine, a foreign web
  // page, the "null" origin that browsers send for opaque pages, and an empty remote address,
  // which counts as not local.
  const Caller callers[] = {
      {kLocal, std::nullopt, true},
      {"[::1]:5000", std::nullopt, true},
      {kLocal, "http://localhost:7935", true},
      {kLocal, "http://127.0.0.1:7935", true},
      {"192.0.2.7:5000", std::nullopt, false},
      {kLocal, "https://evil.example", false},
      {kLocal, "null", false},
      {"", std::nullopt, false},
  };
  for (const auto& [method, record] : kGuardedCalls.items()) {
    for (const auto& c : callers) {
      SCOPED_TRACE(method + " from " + c.remote + " origin " + c.origin.value_or("(none)"));
      Json r = rig.Call(method, Params(record), c.remote, c.origin);
      if (c.served) {
        EXPECT_FALSE(r.contains("error")) << r.dump();
      } else {
        // Fatal, because the next line reads inside the error object, which a served answer does
        // not have.
        ASSERT_TRUE(r.contains("error")) << r.dump();
        EXPECT_EQ(r["error"]["message"], "Wallet methods are served to local callers only");
      }
    }
  }
  // The account lookup reveals only what the chain shows anyone.
  Json r = rig.Call("WalletGetAccount", Json::array(), "192.0.2.7:5000", "https://evil.example");
  // Even a remote caller with a foreign origin gets ok here, and the dead chain does not change
  // that, since a failed lookup still yields an account.
  EXPECT_EQ(r["result"]["ok"], true) << r.dump();
}

// Follows one wallet through its life: empty password, changed password, imported mnemonic. The
// steps share the rig and depend on their order, as each starts from the password the previous one
// left.
TEST(FlarnWalletMethods, PasswordMethodsOnAFreshNodeAndAfterAPasswordChange) {
  WalletMethodsRig rig(Down());
  SCOPED_TRACE("step: a fresh node, the empty password");
  Json exported = rig.Result("WalletExportKey", Params({{"password", ""}}));
  EXPECT_EQ(exported["ok"], true);
  EXPECT_EQ(exported["mnemonic"],
            rig.Result("WalletExportKey", Params({{"password", ""}}))["mnemonic"])
      << "the mnemonic made on first use is kept";
  Json ks = rig.Result("WalletExportKeyStore",
                       Params({{"password", ""}, {"keystore_password", "node-pass"}}));
  EXPECT_EQ(ks["ok"], true);
  ASSERT_TRUE(ks["keystore"].is_object()) << "the key file as an object, not a text: " << ks.dump();
  // The key file holds the address without its prefix, so "0x" is added before comparing it with
  // the wallet's own text.
  EXPECT_EQ("0x" + ks["keystore"]["address"].get<std::string>(),
            rig.wallet.wallet->GetAddressStr());

  SCOPED_TRACE("step: changing the password");
  // The refused change comes first; the accepted one after it still gives the empty old password,
  // which shows that the refusal left the password as it was.
  EXPECT_EQ(rig.ErrorOf("WalletChangePassword",
                        Params({{"old_password", "wrong"}, {"new_password", "s3cret"}})),
            "Old password is incorrect");
  EXPECT_EQ(rig.Result("WalletChangePassword",
                       Params({{"old_password", ""}, {"new_password", "s3cret"}}))["ok"],
            true);
  // The records still carry the empty password, which is wrong by now, so each method must refuse.
  // WalletChangePassword is left out because its refusal has a different text, checked above.
  for (const auto& [method, record] : kGuardedCalls.items()) {
    if (method == "WalletChangePassword") continue;
    EXPECT_EQ(rig.ErrorOf(method, Params(record)), "Password doesn't match") << method;
  }

  SCOPED_TRACE("step: importing under the new password");
  const std::string before = rig.wallet.wallet->GetAddressStr();
  // The password is right here, so the call gets past that check and the error comes from the
  // mnemonic itself.
  EXPECT_EQ(rig.ErrorOf("WalletImportKey", Params({{"password", "s3cret"}, {"mnemonic", "a b c"}})),
            "Invalid mnemonic");
  EXPECT_EQ(rig.Result("WalletImportKey",
                       Params({{"password", "s3cret"}, {"mnemonic", kMnemonic12}}))["ok"],
            true);
  EXPECT_EQ(rig.Result("WalletExportKey", Params({{"password", "s3cret"}}))["mnemonic"],
            kMnemonic12);
  EXPECT_NE(rig.wallet.wallet->GetAddressStr(), before) << "the imported key takes effect at once";
}

// Pins the order of the checks by starting with all three faults and mending one per call: the
// message that appears is that of the first check still failing.
TEST(FlarnWalletMethods, SendRefusesAWrongPasswordZeroTokensAndABadRecipientInThatOrder) {
  WalletMethodsRig rig(Down());
  auto send = [](Json over) {
    Json a = {{"to", std::string(40, 'a')},
              {"amount", {{"corvexwei", "1"}}},
              {"password", ""},
              {"dryrun", true}};
    // update replaces a top-level member whole, so an override of "amount" with an empty object
    // also drops the default corvexwei.
    a.update(over);
    return Params(a);
  };
  EXPECT_EQ(
      rig.ErrorOf("WalletSend", send({{"password", "x"}, {"amount", Json::object()}, {"to", ""}})),
      "Password doesn't match");
  // With the password mended, the amount is reported although the recipient is bad too. An empty
  // amount record counts as zero in both tokens, the same as the explicit zeros below.
  EXPECT_EQ(rig.ErrorOf("WalletSend", send({{"amount", Json::object()}, {"to", ""}})),
            "Not sending zero tokens!");
  EXPECT_EQ(rig.ErrorOf("WalletSend", send({{"amount", {{"corvexwei", "0"}, {"zoltwei", "0"}}}})),
            "Not sending zero tokens!");
  // In turn: too short, one digit too many, a letter outside hex, empty, a doubled prefix and a
  // leading space. The doubled prefix has 40 characters left once one "0x" is taken off, so a
  // check of length alone would let it through.
  for (const std::string& to :
       {std::string("0x1234"), std::string(41, 'a'), std::string(39, 'a') + "g", std::string(""),
        std::string("0x0x") + std::string(38, 'a'), std::string(" ") + std::string(40, 'a')}) {
    EXPECT_EQ(rig.ErrorOf("WalletSend", send({{"to", to}})), "Invalid recipient address") << to;
  }
  // Upper-case digits and an upper-case "0X" prefix are accepted.
  for (const std::string& to : {std::string(40, 'B'), "0X" + std::string(40, 'c')}) {
    EXPECT_FALSE(rig.Call("WalletSend", send({{"to", to}})).contains("error")) << to;
  }
}

// The address sent by the caller is ignored: the zero account carries the wallet's own address.
// Its reserved_funds is null, whereas the account read from the fake endpoint further down has an
// empty list.
TEST(FlarnWalletMethods, AccountLookupWithTheChainDownAnswersAZeroAccountAndLogs) {
  WalletMethodsRig rig(Down());
  common::testutil::CapturedLog log;
  Json r = rig.Result("WalletGetAccount", Params({{"address", "ignored"}}));
  EXPECT_EQ(r["ok"], true);
  Json want = {{"address", rig.wallet.wallet->GetAddressStr()},
               {"sequence", "0"},
               {"coins", {{"corvexwei", "0"}, {"zoltwei", "0"}}},
               {"reserved_funds", nullptr},
               {"last_updated_block_height", "0"},
               {"root", "0x" + std::string(64, '0')},
               {"code", "0x" + std::string(64, '0')}};
  EXPECT_EQ(r["account"], want);
  bool logged = false;
  for (const auto& e : log.entries) {
    // rfind with position 0 tests for a prefix, so the transport's own wording after "http: POST"
    // is left open. One matching entry is enough, whatever else was logged.
    logged |= e.logger == "API" && e.level == common::Level::kError &&
              e.message.rfind("corvex.GetAccount: error=http: POST", 0) == 0;
  }
  EXPECT_TRUE(logged) << "the error line on the API logger";
}

// Each test gets its own endpoint, so Calls lists only what that test caused.
class FlarnWalletMethodsFake : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed assertion in SetUp keeps the test body from running, so no test goes on
    // to use a null or unstarted endpoint.
    if (!testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
    fake_ = std::make_unique<rpc::client::testutil::FakeEndpoint>();
    ASSERT_TRUE(fake_->ok()) << "the fake endpoint did not start";
  }
  std::shared_ptr<rpc::client::Client> Client(const std::string& path = "/rpc") {
    return std::make_shared<rpc::client::HTTPClient>(fake_->Url(path));
  }
  // The calls the endpoint received, as {"method", "params"}.
  Json Calls() {
    // Uses a client of its own to ask the endpoint for its record. Each recorded body is JSON text
    // inside JSON and is parsed a second time; only method and params are kept, so that the tests
    // can compare whole lists.
    rpc::client::HTTPClient c(fake_->Url("/rpc"));
    netrpc::ValueOf<Json> out;
    EXPECT_TRUE(c.Call("test.Requests", Json::array(), &out));
    Json calls = Json::array();
    for (const auto& q : out.value()) {
      Json body = Json::parse(q["body"].get<std::string>());
      calls.push_back({{"method", body["method"]}, {"params", body["params"]}});
    }
    return calls;
  }
  std::unique_ptr<rpc::client::testutil::FakeEndpoint> fake_;
};

// The call passes no parameters, and the query must still name the wallet's address. The account
// must come back with the endpoint's values unchanged, for instance sequence "41".
TEST_F(FlarnWalletMethodsFake, AccountLookupAsksForTheLowerCaseAddressWithoutPreview) {
  WalletMethodsRig rig(Client());
  Json acc = rig.Result("WalletGetAccount", Json::array())["account"];
  EXPECT_EQ(acc, Json({{"address", rig.wallet.wallet->GetAddressStr()},
                       {"sequence", "41"},
                       {"coins", {{"corvexwei", "5"}, {"zoltwei", "6"}}},
                       {"reserved_funds", Json::array()},
                       {"last_updated_block_height", "7"},
                       {"root", "0x" + std::string(64, '1')},
                       {"code", "0x" + std::string(64, '2')}}));
  EXPECT_EQ(Calls(),
            Json::array({{{"method", "corvex.GetAccount"},
                          {"params", Json::array({{{"name", ""},
                                                   {"address", rig.wallet.wallet->GetAddressStr()},
                                                   {"height", "0"},
                                                   {"preview", false}}})}}}));
}

// Neither fee nor sequence is given, so this covers both defaults: the fee filled in by the send
// and the sequence taken from the chain. The transaction is then decoded from tx_bytes and checked
// field by field.
TEST_F(FlarnWalletMethodsFake, DryRunAsksTheSequenceAndIsSignedForTheConfiguredChain) {
  WalletMethodsRig rig(Client());
  rig.cfg.Set("corvex.chain_id", "flarn-testnet");
  const std::string to = "0x" + std::string(38, '0') + "2a";
  Json r = rig.Result("WalletSend", Params({{"to", to},
                                            {"amount", {{"corvexwei", "3"}, {"zoltwei", "5000"}}},
                                            {"password", ""},
                                            {"dryrun", true}}));
  EXPECT_TRUE(r["block"].is_null());
  // Unlike the other wallet results, a send's answer has no ok member.
  EXPECT_FALSE(r.contains("ok"));
  const auto bytes = corvex::common::Hex2Bytes(r["tx_bytes"].get<std::string>());
  EXPECT_EQ(r["tx_bytes"], corvex::common::Bytes2Hex(bytes)) << "lower-case hex without a prefix";
  EXPECT_EQ(r["hash"], "0x" + corvex::common::Bytes2Hex(crypto::Keccak256(bytes)));

  const corvex::common::Address from = rig.wallet.wallet->GetAddress();
  EXPECT_EQ(
      Calls(),
      Json::array(
          {{{"method", "corvex.GetAccount"},
            {"params",
             Json::array(
                 {{{"name", ""}, {"address", from.Hex()}, {"height", "0"}, {"preview", true}}})}}}))
      << "only the sequence lookup, by the checksum address, with preview; nothing broadcast";

  auto decoded = lt::TxFromBytes(bytes);
  ASSERT_TRUE(decoded) << decoded.error().message();
  auto* tx = dynamic_cast<lt::SendTx*>(decoded->get());
  ASSERT_NE(tx, nullptr) << "not a send transaction";
  // The sender pays the fee in zoltwei on top of the amount: the input is 1000000000000 + 5000 =
  // 1000000005000 zoltwei and 3 corvexwei, while the output holds just 5000 and 3.
  const mpz_class fee("1000000000000");
  EXPECT_TRUE(tx->Fee.IsEqual(lt::Coins{mpz_class(0), fee}));
  ASSERT_EQ(tx->Inputs.size(), 1u);
  EXPECT_EQ(tx->Inputs[0].Address, from);
  EXPECT_TRUE(tx->Inputs[0].Coins.IsEqual(lt::Coins{mpz_class(3), fee + 5000}))
      << "amount plus fee";
  EXPECT_EQ(tx->Inputs[0].Sequence, 42u) << "the chain's sequence 41 plus one";
  ASSERT_EQ(tx->Outputs.size(), 1u);
  EXPECT_EQ(tx->Outputs[0].Address, corvex::common::HexToAddress(to));
  EXPECT_TRUE(tx->Outputs[0].Coins.IsEqual(lt::NewCoins(3, 5000)));
  ASSERT_TRUE(tx->Inputs[0].Signature);

  // The signature as an independent secp256k1 implementation sees it, for the configured
  // chain and for the default one.
  Json tasks = Json::array();
  // The same signature is paired with the sign bytes of two chain IDs. Only the configured chain's
  // bytes may lead back to the wallet's address; with the other ID the signer comes out different,
  // which proves that the ID is part of what is signed.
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

// Sends the same payment twice, first with async false and then with true. Fee and sequence are
// both given, so the endpoint must see two broadcasts and no account lookup.
TEST_F(FlarnWalletMethodsFake, BroadcastsSendTheTxBytesAndKeepOrTakeTheHash) {
  WalletMethodsRig rig(Client());
  auto args = [](bool async) {
    return Params({{"to", std::string(40, '1')},
                   {"amount", {{"corvexwei", "1"}}},
                   {"fee", "77"},
                   {"sequence", "9"},
                   {"password", ""},
                   {"async", async}});
  };
  Json sync = rig.Result("WalletSend", args(false));
  const auto bytes = corvex::common::Hex2Bytes(sync["tx_bytes"].get<std::string>());
  EXPECT_EQ(sync["hash"], "0x" + corvex::common::Bytes2Hex(crypto::Keccak256(bytes)))
      << "the computed hash stays";
  EXPECT_TRUE(sync["block"].is_null());
  auto decoded = lt::TxFromBytes(bytes);
  ASSERT_TRUE(decoded) << decoded.error().message();
  auto* tx = dynamic_cast<lt::SendTx*>(decoded->get());
  ASSERT_NE(tx, nullptr);
  // 9 stays 9; the plus one applies only to a sequence looked up on the chain.
  EXPECT_EQ(tx->Inputs[0].Sequence, 9u) << "a given sequence is used as it is";
  EXPECT_TRUE(tx->Fee.IsEqual(lt::Coins{mpz_class(0), mpz_class(77)}));

  Json async = rig.Result("WalletSend", args(true));
  std::string fe = "0x";
  // Builds 32 bytes of fe, the hash the endpoint gives for the async broadcast; it cannot be
  // mistaken for the hash computed from the bytes.
  for (int i = 0; i < 32; ++i) fe += "fe";
  EXPECT_EQ(async["hash"], fe) << "the chain's answer replaces the hash";
  EXPECT_EQ(Calls(), Json::array({{{"method", "corvex.BroadcastRawTransaction"},
                                   {"params", Json::array({{{"tx_bytes", sync["tx_bytes"]}}})}},
                                  {{"method", "corvex.BroadcastRawTransactionAsync"},
                                   {"params", Json::array({{{"tx_bytes", async["tx_bytes"]}}})}}}))
      << "no sequence lookup when one is given";
}

// Covers both methods that use a worker. The send is valid and names no sequence, so it passes
// every refusal and is then held up by the chain, not by its arguments.
TEST_F(FlarnWalletMethodsFake, ChainWorkPastTheLimitFailsAndTheLateWorkerEnds) {
  // The limit is cut to one second, because with the default of 300 each of the two calls could
  // wait minutes for the slow endpoint.
  WalletMethodsRig rig(Client("/late"), {.chain_call_limit = std::chrono::seconds(1)});
  EXPECT_EQ(rig.ErrorOf("WalletGetAccount"), "It took too long to process RPC");
  EXPECT_EQ(rig.ErrorOf("WalletSend", Params({{"to", std::string(40, '1')},
                                              {"amount", {{"corvexwei", "1"}}},
                                              {"password", ""}})),
            "It took too long to process RPC");
  // The rig's end waits for the late workers, which end when the endpoint answers.
}

}  // namespace
}  // namespace corvex::relay::api
