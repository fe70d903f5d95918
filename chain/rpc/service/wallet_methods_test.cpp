// The wallet methods through the JSON-RPC codec: the local-caller guard, the password
// methods, the refusals of a send, the chain calls against a fake chain RPC endpoint
// (their exact params, a dry run decoded by an independent reader, both broadcasts), a
// chain that is down or too slow.
#include "chain/rpc/service/wallet_methods.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "chain/common/hex.h"
#include "chain/crypto/keys/keccak.h"
#include "chain/ledger/types/tx_wire.h"
#include "chain/rpc/service/send_tx.h"
#include "chain/rpc/service/wallet_methods_test_util.h"
#include "chain/wallet/key_derivation.h"
#include "chain/wallet/softwallet/keystore/keystore.h"
#include "platform/http/local_server_test_util.h"
#include "platform/testkit/testkit.h"

namespace corvex::rpc::service {
namespace {

namespace lt = ledger::types;
using testutil::Down;
using testutil::kLocal;
using testutil::WalletMethodsRig;
using wallet::testutil::kMnemonic12;
using wallet::testutil::kMnemonic24;

// The codec takes positional params, and each method has a single argument record, so the record
// travels as a one-element array.
Json Params(Json record) { return Json::array({std::move(record)}); }

// One record per guarded method that a fresh wallet accepts, so a served call shows no error of
// its own. The password change goes from empty to empty, which leaves the other records valid in
// whatever order they run. The send names its sequence and is a dry run, so it needs nothing from
// a chain that is down. A method added to the guard belongs here too, as two tests walk this
// table.
const Json kGuardedCalls = {
    {"WalletImportKey", {{"password", ""}, {"mnemonic", kMnemonic12}}},
    {"WalletExportKey", {{"password", ""}}},
    {"WalletExportKeyStore", {{"password", ""}, {"keystore_password", "k"}}},
    {"WalletChangePassword", {{"old_password", ""}, {"new_password", ""}}},
    {"WalletSend",
     {{"to", std::string(40, '1')},
      {"amount", {{"zoltwei", "1"}}},
      {"password", ""},
      {"sequence", "3"},
      {"dryrun", true}}},
};

// Calls five methods from nine callers on one rig, 45 calls in all, so the wallet's state carries
// over from one call to the next.
TEST(WalletMethods, GuardedMethodsAnswerOnlyLoopbackCallersWithoutAForeignOrigin) {
  WalletMethodsRig rig(Down());
  for (const auto& [method, record] : kGuardedCalls.items()) {
    for (const auto& c : testutil::kCallers) {
      SCOPED_TRACE(method + " from " + c.what);
      Json r = rig.Call(method, Params(record), c.remote, c.origin);
      if (c.served) {
        EXPECT_FALSE(r.contains("error")) << r.dump();
      } else {
        // An assertion rather than an expectation: a call that was wrongly served has no message
        // or code to compare.
        ASSERT_TRUE(r.contains("error")) << r.dump();
        EXPECT_EQ(r["error"]["message"], "Wallet methods are served to local callers only");
        // Ordinary method failures carry -32000 as well (ErrorOf checks for it), so the message
        // above is what tells a refusal by the guard from a failure inside the method.
        EXPECT_EQ(r["error"]["code"], -32000);
      }
    }
  }
  // The account lookup reveals only what the chain shows anyone.
  Json r = rig.Call("WalletGetAccount", Json::array(), "192.0.2.7:5000", "https://evil.example");
  // Both the peer and the Origin are ones the guard refuses, yet the call is answered. It is also
  // ok with the endpoint down, because a failed lookup yields a zero account and no error.
  EXPECT_EQ(r["result"]["ok"], true) << r.dump();
}

// The steps share one wallet and build on each other: the password is empty through the first two
// and becomes "s3cret" in the third, and the key is replaced in the second and the fourth. The
// client of a dead endpoint shows that none of these methods needs the chain.
TEST(WalletMethods, PasswordMethodsOnAFreshNodeAndAfterAPasswordChange) {
  WalletMethodsRig rig(Down());
  // Direct access to the wallet behind the methods, to compare what they answer with what the
  // wallet holds.
  auto& w = *rig.wallet.wallet;
  {
    SCOPED_TRACE("step: a fresh node, the empty password");
    Json exported = rig.Result("WalletExportKey", Params({{"password", ""}}));
    EXPECT_EQ(exported["ok"], true);
    // The first export had to create a mnemonic. Making a new one at each export would hand out
    // words that do not match the key in use.
    EXPECT_EQ(exported["mnemonic"],
              rig.Result("WalletExportKey", Params({{"password", ""}}))["mnemonic"])
        << "the mnemonic made on first use is kept";
    // The key file has its own password, independent of the wallet password, which is still empty
    // here.
    Json ks = rig.Result("WalletExportKeyStore",
                         Params({{"password", ""}, {"keystore_password", "node-pass"}}));
    EXPECT_EQ(ks["ok"], true);
    ASSERT_TRUE(ks["keystore"].is_object()) << "the key file as an object, not a text: "
                                            << ks.dump();
    // The key file writes the address without "0x", so the prefix is put back before comparing.
    EXPECT_EQ("0x" + ks["keystore"]["address"].get<std::string>(), w.GetAddressStr());
  }
  {
    SCOPED_TRACE("step: importing under the empty password");
    // The mnemonic is valid, so the password alone can cause the refusal. The next call turns it
    // round, with a right password and two words that form no mnemonic.
    EXPECT_EQ(rig.ErrorOf("WalletImportKey", Params({{"password", "x"}, {"mnemonic", kMnemonic12}})),
              "Password doesn't match");
    EXPECT_EQ(rig.ErrorOf("WalletImportKey",
                          Params({{"password", ""}, {"mnemonic", "abandon abandon"}})),
              "Invalid mnemonic");
    EXPECT_EQ(rig.Result("WalletImportKey",
                         Params({{"password", ""}, {"mnemonic", kMnemonic12}}))["ok"],
              true);
    // The expected address is derived from the words directly, without going through the wallet,
    // so this checks that the import switched the wallet to the right key and did not just store
    // the text.
    EXPECT_EQ(w.GetAddress(), wallet::KeyFromMnemonic(kMnemonic12)->PublicKey().Address());
    EXPECT_EQ(rig.Result("WalletExportKey", Params({{"password", ""}}))["mnemonic"], kMnemonic12);
  }
  {
    SCOPED_TRACE("step: changing the password");
    // A password change has its own message for a wrong old password, unlike the other password
    // methods.
    EXPECT_EQ(rig.ErrorOf("WalletChangePassword",
                          Params({{"old_password", "wrong"}, {"new_password", "s3cret"}})),
              "Old password is incorrect");
    EXPECT_EQ(rig.Result("WalletChangePassword",
                         Params({{"old_password", ""}, {"new_password", "s3cret"}}))["ok"],
              true);
    // The table's records still carry the empty password, which was right until the change above,
    // so they now have to fail. The send fails the same way, before its amount or recipient
    // matter.
    for (const auto& [method, record] : kGuardedCalls.items()) {
      // Its refusal has the other message, which was checked above.
      if (method == "WalletChangePassword") continue;
      EXPECT_EQ(rig.ErrorOf(method, Params(record)), "Password doesn't match") << method;
    }
  }
  {
    SCOPED_TRACE("step: importing and exporting under the new password");
    // The address of the 12-word mnemonic, kept to show below that the second import replaces the
    // key.
    const std::string before = w.GetAddressStr();
    EXPECT_EQ(
        rig.ErrorOf("WalletImportKey", Params({{"password", "s3cret"}, {"mnemonic", "a b c"}})),
        "Invalid mnemonic");
    EXPECT_EQ(rig.Result("WalletImportKey",
                         Params({{"password", "s3cret"}, {"mnemonic", kMnemonic24}}))["ok"],
              true);
    EXPECT_EQ(rig.Result("WalletExportKey", Params({{"password", "s3cret"}}))["mnemonic"],
              kMnemonic24);
    EXPECT_NE(w.GetAddressStr(), before) << "the imported key takes effect at once";
    Json ks = rig.Result("WalletExportKeyStore",
                         Params({{"password", "s3cret"}, {"keystore_password", "file"}}));
    ASSERT_TRUE(ks["keystore"].is_object()) << ks.dump();
    // Opened with "file" and not with "s3cret": the key file is encrypted under keystore_password,
    // and the wallet password plays no part in it.
    auto key = keystore::DecryptKey(ks["keystore"].dump(), "file");
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(key->Address, w.GetAddress()) << "the key file holds the wallet key";
  }
}

// Each record with several faults must give the message of the earliest check. With the endpoint
// down, a check that came after a chain call would show up as an HTTP error instead.
TEST(WalletMethods, SendRefusesAWrongPasswordZeroTokensAndABadRecipientInThatOrder) {
  WalletMethodsRig rig(Down());
  // Starts from a record that would succeed and replaces whole members, so an empty "amount" drops
  // the corvexwei entry instead of merging with it. The sequence and dryrun keep an accepted send
  // away from the chain.
  auto send = [](Json over) {
    Json a = {{"to", "0x" + std::string(40, 'a')},
              {"amount", {{"corvexwei", "1"}}},
              {"password", ""},
              {"sequence", "3"},
              {"dryrun", true}};
    a.update(over);
    return Params(a);
  };
  // Password, amount and recipient are all wrong here, and the password is reported.
  EXPECT_EQ(
      rig.ErrorOf("WalletSend", send({{"password", "x"}, {"amount", Json::object()}, {"to", ""}})),
      "Password doesn't match");
  EXPECT_EQ(rig.ErrorOf("WalletSend", send({{"password", "x"}, {"amount", nullptr}})),
            "Password doesn't match");
  // With the password right, the zero amount is reported before the empty recipient.
  EXPECT_EQ(rig.ErrorOf("WalletSend", send({{"amount", Json::object()}, {"to", ""}})),
            "Not sending zero tokens!");
  // A null amount counts as zero in both tokens, the same as an empty object or explicit zeros.
  EXPECT_EQ(rig.ErrorOf("WalletSend", send({{"amount", nullptr}})), "Not sending zero tokens!");
  EXPECT_EQ(rig.ErrorOf("WalletSend", send({{"amount", {{"corvexwei", "0"}, {"zoltwei", "0"}}}})),
            "Not sending zero tokens!");
  // The cases are too short, too long, a non-hex digit without and with the prefix, empty, a
  // doubled prefix and a leading space. In the doubled prefix, taking off one "0x" leaves exactly
  // 40 characters, so a check of the length alone would let it through; the second "x" is what
  // must fail.
  for (const std::string& to :
       {std::string("0x1234"), std::string(41, 'a'), std::string(39, 'a') + "g",
        std::string("0x") + std::string(39, 'a') + "g", std::string(""),
        std::string("0x0x") + std::string(38, 'a'), std::string(" ") + std::string(40, 'a')}) {
    EXPECT_EQ(rig.ErrorOf("WalletSend", send({{"to", to}})), "Invalid recipient address") << to;
  }
  // Upper-case digits and an upper-case "0X" are accepted. Call is used because a dry run with a
  // given sequence succeeds even with the chain down.
  for (const std::string& to : {std::string(40, 'B'), "0X" + std::string(40, 'c')}) {
    EXPECT_FALSE(rig.Call("WalletSend", send({{"to", to}})).contains("error"))
        << to << ": 40 digits, any case, with or without 0x";
  }
}

// The caller's "address" has no effect: the answer carries the wallet's own.
TEST(WalletMethods, AccountLookupWithTheChainDownAnswersAZeroAccountAndReportsTheFailure) {
  WalletMethodsRig rig(Down());
  Json r = rig.Result("WalletGetAccount", Params({{"address", "ignored"}}));
  EXPECT_EQ(r["ok"], true);
  // The exact form of a zero account: numbers as decimal text, the two hashes as 64 zero digits
  // after "0x", and reserved_funds as null where a chain account may have a list.
  Json want = {{"address", rig.wallet.wallet->GetAddressStr()},
               {"sequence", "0"},
               {"coins", {{"corvexwei", "0"}, {"zoltwei", "0"}}},
               {"reserved_funds", nullptr},
               {"last_updated_block_height", "0"},
               {"root", "0x" + std::string(64, '0')},
               {"code", "0x" + std::string(64, '0')}};
  EXPECT_EQ(r["account"], want);
  auto failures = rig.LookupFailures();
  ASSERT_EQ(failures.size(), 1u);
  // Compares the start of the text alone, since what follows depends on how the connection failed.
  EXPECT_EQ(failures[0].rfind("http: POST http://127.0.0.1:1/rpc", 0), 0u) << failures[0];
}

// A failed sequence lookup does not stop a send: the remote sequence counts as 0, so the
// transaction gets 1. The broadcast is what reports the dead endpoint.
TEST(WalletMethods, SendWithTheEndpointDownBuildsSequenceOneThenFails) {
  WalletMethodsRig rig(Down());
  WalletSendArgs a;
  a.To = std::string(40, 'c');
  a.Amount = lt::NewCoins(3, 0);
  auto client = Down();
  // Calls the builder directly, because the RPC answer of a failed send holds no transaction to
  // look at.
  auto tx = PrepareSendTx(a, "privatenet", *rig.wallet.wallet, *client);
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_EQ(tx->Inputs[0].Sequence, 1u);
  // No fee was given, so the default of 10^12 zoltwei applies.
  EXPECT_TRUE(tx->Fee.IsEqual(lt::Coins{mpz_class(0), mpz_class("1000000000000")}));
  // The input pays amount plus fee: 3 corvexwei from the amount, and 0 + 10^12 zoltwei.
  EXPECT_TRUE(tx->Inputs[0].Coins.IsEqual(lt::Coins{mpz_class(3), mpz_class("1000000000000")}));
  std::string err =
      rig.ErrorOf("WalletSend", Params({{"to", a.To}, {"amount", {{"corvexwei", "3"}}}, {"password", ""}}));
  EXPECT_EQ(err.rfind("http: POST http://127.0.0.1:1/rpc", 0), 0u) << err;
}

using WalletMethodsFake = testutil::FakeChainTest;

TEST_F(WalletMethodsFake, AccountLookupAnswersTheRemoteAccountUnderTheWalletAddress) {
  WalletMethodsRig rig(Client());
  // Any caller may look the account up.
  Json r = rig.Call("WalletGetAccount", Json::array(), "203.0.113.9:4000");
  ASSERT_FALSE(r.contains("error")) << r.dump();
  // The fake chain's account as it stands before SetAccount changes it; the 41 here is also where
  // the 42 in the send tests comes from.
  EXPECT_EQ(r["result"]["account"], Json({{"address", rig.wallet.wallet->GetAddressStr()},
                                          {"sequence", "41"},
                                          {"coins", {{"corvexwei", "5"}, {"zoltwei", "6"}}},
                                          {"reserved_funds", Json::array()},
                                          {"last_updated_block_height", "7"},
                                          {"root", "0x" + std::string(64, '1')},
                                          {"code", "0x" + std::string(64, '2')}}));
  // Compares the full list, so an extra or repeated chain call fails too. The lookup made for a
  // send differs: it sets preview and writes the address in checksum case.
  EXPECT_EQ(Calls(),
            Json::array({{{"method", "corvex.GetAccount"},
                          {"params", Json::array({{{"name", ""},
                                                   {"address", rig.wallet.wallet->GetAddressStr()},
                                                   {"height", "0"},
                                                   {"preview", false}}})}}}))
      << "the lower-case address, without preview";

  // The reserved funds come back as the chain sent them: a list, or null for null or none.
  const Json fund = {{"collateral", {{"corvexwei", "1"}, {"zoltwei", "0"}}},
                     {"initial_fund", {{"corvexwei", "2"}, {"zoltwei", "0"}}},
                     {"used_fund", {{"corvexwei", "0"}, {"zoltwei", "0"}}},
                     {"resource_ids", Json::array()},
                     {"end_block_height", "100"},
                     {"reserve_sequence", "3"},
                     {"transfer_records", Json::array()}};
  // The optional separates a member that is absent from one that is present and null; both must
  // come back as null, while an empty list stays a list.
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
    // Replaces the account set by the previous case, so the cases do not affect one another.
    SetAccount(remote);
    Json got = rig.Result("WalletGetAccount", Json::array())["account"];
    EXPECT_EQ(got["reserved_funds"], c.want) << got.dump();
  }
}

// Follows one transaction from the answer to its raw bytes: first through the project's own
// decoder, then through a separate one, so that an error shared by the project's encoder and
// decoder would still show.
TEST_F(WalletMethodsFake, DryRunsAreSignedForTheConfiguredChainAndSendNothing) {
  WalletMethodsRig rig(Client());
  ASSERT_TRUE(rig.wallet.wallet->SetMnemonic("", kMnemonic12));
  // Read after the mnemonic is set, since setting it changes the wallet's address.
  const common::Address from = rig.wallet.wallet->GetAddress();
  const std::string to = "0x" + std::string(38, '0') + "2a";
  const mpz_class fee("1000000000000");
  // Runs one dry run and checks the parts that do not depend on where the sequence came from.
  // Returns nothing when the bytes do not decode, which the callers assert on.
  auto dryRun = [&](const char* sequence, uint64_t wantSequence) -> std::optional<Json> {
    Json r = rig.Result("WalletSend", Params({{"to", to},
                                              {"amount", {{"corvexwei", "3"}, {"zoltwei", "5000"}}},
                                              {"sequence", sequence},
                                              {"password", ""},
                                              {"dryrun", true}}));
    EXPECT_TRUE(r["block"].is_null());
    EXPECT_FALSE(r.contains("ok"));
    const auto bytes = common::Hex2Bytes(r["tx_bytes"].get<std::string>());
    // Decoding and encoding again gives the same text only if the original was lower-case hex with
    // no prefix.
    EXPECT_EQ(r["tx_bytes"], common::Bytes2Hex(bytes)) << "lower-case hex without a prefix";
    // The hash covers the raw bytes, not their hex text, and unlike tx_bytes it has the "0x"
    // prefix.
    EXPECT_EQ(r["hash"], "0x" + common::Bytes2Hex(crypto::Keccak256(bytes)));
    auto tx = testutil::DecodeSendTx(r);
    if (!tx) return std::nullopt;
    EXPECT_TRUE(tx->Fee.IsEqual(lt::Coins{mpz_class(0), fee}));
    EXPECT_EQ(tx->Inputs[0].Address, from);
    // The zoltwei side is 10^12 + 5000. The output below receives just the 5000, and the
    // difference is the fee.
    EXPECT_TRUE(tx->Inputs[0].Coins.IsEqual(lt::Coins{mpz_class(3), fee + 5000}))
        << "amount plus fee";
    EXPECT_EQ(tx->Inputs[0].Sequence, wantSequence);
    EXPECT_EQ(tx->Outputs[0].Address, common::HexToAddress(to));
    EXPECT_TRUE(tx->Outputs[0].Coins.IsEqual(lt::NewCoins(3, 5000)));
    // The chain ID is part of the signed bytes, so the same signature must fail under another ID,
    // as the check after this one shows.
    EXPECT_TRUE(tx->Inputs[0].Signature->Verify(tx->SignBytes("test-chain"), from))
        << "signed for the configured chain by the wallet key";
    EXPECT_FALSE(tx->Inputs[0].Signature->Verify(tx->SignBytes("privatenet"), from));
    return r;
  };

  SCOPED_TRACE("step: sequence 0 is asked of the chain");
  // Sequence "0" means not given. A dry run then still makes one chain call, to learn the
  // sequence.
  ASSERT_TRUE(dryRun("0", 42)) << "the chain's sequence 41 plus one";
  EXPECT_EQ(
      Calls(),
      Json::array(
          {{{"method", "corvex.GetAccount"},
            {"params",
             Json::array(
                 {{{"name", ""}, {"address", from.Hex()}, {"height", "0"}, {"preview", true}}})}}}))
      << "only the sequence lookup, by the checksum address, with preview; nothing broadcast";

  SCOPED_TRACE("step: a given sequence");
  auto r = dryRun("7", 7);
  ASSERT_TRUE(r);
  // Calls returns what the endpoint has received since the test began, so a count still at 1 means
  // this run made no lookup.
  EXPECT_EQ(Calls().size(), 1u) << "no further call reached the endpoint";

  // The same bytes as an independent decoder reads them: code 2, then
  // [fee [0, 10^12], [[from, [3, amount + fee], 7, signature]], [[to, [3, amount]]]].
  Json tasks = {{{"op", "rlp"}, {"hex", (*r)["tx_bytes"]}}};
  auto out = testkit::RunNode("node_rpc_oracle.mjs", {}, tasks.dump());
  ASSERT_EQ(out.exit_code, 0) << out.output;
  Json items = Json::parse(out.output)[0]["items"];
  // The type code and the body are two RLP items one after the other, not one list around both.
  ASSERT_EQ(items.size(), 2u) << items.dump();
  EXPECT_EQ(items[0], "02");
  Json body = items[1];
  // RLP writes the number zero as an empty string, hence "" for the corvexwei fee; e8d4a51000 is
  // 10^12 in hex.
  EXPECT_EQ(body[0], Json::array({"", "e8d4a51000"}));
  EXPECT_EQ(body[1][0][0], common::Bytes2Hex(from));
  // 5000 is 0x1388, and e8d4a51000 + 1388 = e8d4a52388.
  EXPECT_EQ(body[1][0][1], Json::array({"03", "e8d4a52388"}));
  EXPECT_EQ(body[1][0][2], "07");
  // 130 hex digits are the 65 bytes of the signature.
  EXPECT_EQ(body[1][0][3].get<std::string>().size(), 130u);
  EXPECT_EQ(body[2], Json::array({Json::array(
                         {common::Bytes2Hex(common::HexToAddress(to)), Json::array({"03", "1388"})})}));
}

TEST_F(WalletMethodsFake, BroadcastsSendTheTxBytesAndKeepOrTakeTheHash) {
  WalletMethodsRig rig(Client());
  // Leaves out the sequence, the fee and dryrun unless `over` supplies them, so by default a call
  // looks the sequence up and broadcasts.
  auto args = [](bool async, Json over = Json::object()) {
    Json a = {{"to", std::string(40, '1')},
              {"amount", {{"corvexwei", "1"}}},
              {"password", ""},
              {"async", async}};
    a.update(over);
    return Params(a);
  };
  using testutil::DecodeSendTx;
  // The hash the fake endpoint gives for an async broadcast: 32 bytes of fe, which no computed
  // hash could be mistaken for.
  std::string fe = "0x";
  for (int i = 0; i < 32; ++i) fe += "fe";

  SCOPED_TRACE("step: a given sequence and fee");
  const Json given = {{"fee", "77"}, {"sequence", "9"}};
  Json sync = rig.Result("WalletSend", args(false, given));
  const auto bytes = common::Hex2Bytes(sync["tx_bytes"].get<std::string>());
  EXPECT_EQ(sync["hash"], "0x" + common::Bytes2Hex(crypto::Keccak256(bytes)))
      << "the computed hash stays";
  EXPECT_TRUE(sync["block"].is_null());
  auto tx = DecodeSendTx(sync);
  ASSERT_TRUE(tx);
  // The given 9 is not raised by one; that step belongs to a sequence read from the chain.
  EXPECT_EQ(tx->Inputs[0].Sequence, 9u) << "a given sequence is used as it is";
  // The fee is a plain number of zoltwei, with nothing on the corvexwei side.
  EXPECT_TRUE(tx->Fee.IsEqual(lt::Coins{mpz_class(0), mpz_class(77)}));
  Json async = rig.Result("WalletSend", args(true, given));
  EXPECT_EQ(async["hash"], fe) << "the chain's answer replaces the hash";
  // The bytes broadcast are the very bytes returned to the caller, and `async` picks the chain
  // method.
  EXPECT_EQ(Calls(), Json::array({{{"method", "corvex.BroadcastRawTransaction"},
                                   {"params", Json::array({{{"tx_bytes", sync["tx_bytes"]}}})}},
                                  {{"method", "corvex.BroadcastRawTransactionAsync"},
                                   {"params", Json::array({{{"tx_bytes", async["tx_bytes"]}}})}}}))
      << "no sequence lookup when one is given";

  SCOPED_TRACE("step: the sequence asked of the chain");
  tx = DecodeSendTx(rig.Result("WalletSend", args(false)));
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->Inputs[0].Sequence, 42u) << "the remote sequence 41 plus one";
  EXPECT_EQ(rig.Result("WalletSend", args(true))["hash"], fe);
  Json calls = Calls();
  std::vector<std::string> methods;
  for (const auto& c : calls) methods.push_back(c["method"]);
  // The first two entries are left from the step before. Each send without a sequence then adds a
  // lookup followed by its broadcast.
  EXPECT_EQ(methods, (std::vector<std::string>{
                         "corvex.BroadcastRawTransaction", "corvex.BroadcastRawTransactionAsync",
                         "corvex.GetAccount", "corvex.BroadcastRawTransaction",
                         "corvex.GetAccount", "corvex.BroadcastRawTransactionAsync"}));
}

TEST_F(WalletMethodsFake, ChainWorkPastTheLimitFails) {
  // This path answers after 3 seconds, well past the limit of one second set next.
  WalletMethodsRig rig(Client("/late"));
  // Takes effect although the methods already exist, because the limit is asked for at each call.
  rig.cfg.Set("test.limit_ms", int64_t{1000});
  // Running out of time is an error even for the account lookup, which otherwise turns a chain
  // failure into a zero account.
  EXPECT_EQ(rig.ErrorOf("WalletGetAccount"), "It took too long to process RPC");
  EXPECT_EQ(rig.ErrorOf("WalletSend", Params({{"to", std::string(40, '1')},
                                              {"amount", {{"corvexwei", "1"}}},
                                              {"password", ""}})),
            "It took too long to process RPC");
  EXPECT_TRUE(rig.LookupFailures().empty()) << "a lookup the limit cut short was logged";
}

// Against an endpoint that takes the connection and never answers, a call ends at its
// limit, or sooner when the request that carried it ends or the methods are stopped; no
// work is left behind.
TEST(WalletMethods, CallsToASilentEndpointEndAtTheLimitTheEndOfTheRequestOrStop) {
  http::testutil::SilentServer silent;
  // Has no sequence, so the first chain call it gets stuck in is the lookup.
  const Json send =
      Params({{"to", std::string(40, '1')}, {"amount", {{"corvexwei", "1"}}}, {"password", ""}});
  auto timed = [](auto&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::steady_clock::now() - t0;
  };
  {
    SCOPED_TRACE("the limit");
    WalletMethodsRig rig(std::make_shared<client::HTTPClient>(silent.Url("/rpc")));
    rig.cfg.Set("test.limit_ms", int64_t{1000});
    for (const char* method : {"WalletGetAccount", "WalletSend"}) {
      SCOPED_TRACE(method);
      std::string err;
      auto took = timed([&] {
        err = rig.ErrorOf(method, std::string(method) == "WalletSend" ? send : Json::array());
      });
      EXPECT_EQ(err, "It took too long to process RPC");
      // Ten seconds leaves room for a slow machine, yet is far below the rig's usual limit of 60
      // seconds.
      EXPECT_LT(took, std::chrono::seconds(10));
    }
    EXPECT_TRUE(rig.LookupFailures().empty()) << "a lookup the limit cut short was logged";
  }
  {
    SCOPED_TRACE("the request ends");
    // The limit stays at 60 seconds here, so a return within ten can only come from the end of the
    // request.
    WalletMethodsRig rig(std::make_shared<client::HTTPClient>(silent.Url("/rpc")));
    auto [request, end] = sync::WithTimeout(sync::Context::Background(), std::chrono::seconds(1));
    Json r;
    // `request` is a structured binding; the init-capture gives the lambda an ordinary copy, which
    // avoids capturing the binding itself.
    auto took = timed([&, request = request] {
      r = rig.Call("WalletGetAccount", Json::array(), kLocal, {}, request);
    });
    end();
    // The caller gets the same message whether the limit, the request or Stop ended the chain
    // call.
    EXPECT_EQ(r["error"]["message"], "It took too long to process RPC") << r.dump();
    EXPECT_LT(took, std::chrono::seconds(10)) << "the call outlived its request";
  }
  {
    SCOPED_TRACE("stop");
    WalletMethodsRig rig(std::make_shared<client::HTTPClient>(silent.Url("/rpc")));
    // A baseline, so that just the connections made from here on are counted.
    const size_t before = silent.accepted();
    // Sized before the threads start: each thread writes its own element, and the vector must not
    // move while they run.
    std::vector<Json> answers(8);
    std::chrono::steady_clock::time_point stopped;
    {
      // Leaving this block joins the threads, which makes it safe to read the answers after it.
      std::vector<std::jthread> calls;
      for (size_t i = 0; i < answers.size(); ++i) {
        calls.emplace_back([&, i] { answers[i] = rig.Call("WalletGetAccount"); });
      }
      // Waits until all eight calls are connected, so that Stop is tried on calls in flight and
      // not on ones yet to start. It is an expectation because returning early would skip Stop,
      // and the joins would then wait out the 60-second limit.
      EXPECT_TRUE(testkit::Eventually([&] { return silent.accepted() >= before + answers.size(); },
                                      std::chrono::seconds(30)))
          << "the calls never reached the endpoint";
      stopped = std::chrono::steady_clock::now();
      rig.methods->Stop();
    }
    // Taken after the joins, so it covers the slowest of the eight calls and not just Stop itself.
    auto took = std::chrono::steady_clock::now() - stopped;
    for (const auto& a : answers) {
      EXPECT_EQ(a["error"]["message"], "It took too long to process RPC") << a.dump();
    }
    // Calls that ignored Stop would last until the 60-second limit, so 20 seconds tells the two
    // apart.
    EXPECT_LT(took, std::chrono::seconds(20)) << "Stop left calls running";
  }
}

}  // namespace
}  // namespace corvex::rpc::service
