/*
 * Runs CallRPC through an RpcClient against a local HTTP stub and checks both ends of the
 * exchange. On the stub's end the tests read back the request as it was sent; on the caller's end
 * they look at the return value, the output string and the captured log. A failure must come back
 * as false, whether the answer is bad or no connection can be made.
 */
#include "launcher/supervision/rpc_call.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chain/log/log_capture_test_util.h"
#include "launcher/supervision/command/log.h"
#include "launcher/supervision/http_stub_test_util.h"

namespace corvex::launcher::supervision {
namespace {

using testutil::HttpStub;

TEST(CallRPC, RequestFormAndRawResult) {
  // The result text comes back exactly as sent, member order and spacing included, so
  // that a key file can be written byte for byte.
  const std::string result = R"({"z":1,  "a":{"n":262144,"salt":"ab"}})";
  // The answer carries id 0 each time while the second call below sends id 1, so that call
  // succeeds only if the reply's id is not held against the request's.
  HttpStub stub([&](const http::Request&) {
    return HttpStub::Answer{500, R"({"jsonrpc":"2.0","id":0,"result":)" + result + "}"};
  });
  RpcClient client(stub.url("/rpc"));
  std::string got;
  ASSERT_TRUE(CallRPC(client, &got, "corvex.WalletGetAccount",
                      nlohmann::json::array({nlohmann::json::object()})));
  EXPECT_EQ(got, result) << "the HTTP status is not looked at, the result kept raw";
  ASSERT_TRUE(CallRPC(client, &got, "corvex.Other", nlohmann::json::array()));

  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/rpc");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].accept, "application/json");
  EXPECT_EQ(seen[0].body,
            R"({"jsonrpc":"2.0","id":0,"method":"corvex.WalletGetAccount","params":[{}]})");
  EXPECT_EQ(seen[1].body, R"({"jsonrpc":"2.0","id":1,"method":"corvex.Other"})")
      << "ids count up per client; an empty parameter list is left out";
}

TEST(CallRPC, FailuresGiveFalseAndOneWarning) {
  struct Case {
    // The logged text is a substring to find, not the whole line: the last two rows stop at
    // "error:", which leaves the wording after it open.
    std::string name, body, logged;
  } cases[] = {
      {"error object", R"({"jsonrpc":"2.0","id":0,"error":{"code":-32000,"message":"no"}})",
       R"(res: {"jsonrpc":"2.0","id":0,"error":{"code":-32000,"message":"no"}}, {"code":-32000,"message":"no"})"},
      {"not JSON", "<html>busy</html>", "client.Call res: <nil>, error:"},
      {"not an object", "[1,2]", "client.Call res: <nil>, error:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpStub stub([&](const http::Request&) { return HttpStub::Answer{200, c.body}; });
    log::LogCapture capture(command::Logger().logger());
    RpcClient client(stub.url("/rpc"));
    // A preset value shows that a failed call leaves its output alone; an empty string could not
    // tell that from a cleared one.
    std::string got = "untouched";
    EXPECT_FALSE(CallRPC(client, &got, "corvex.WalletGetAccount", nlohmann::json::array()));
    EXPECT_EQ(got, "untouched");
    EXPECT_NE(capture.Contents().find(c.logged), std::string::npos) << capture.Contents();
    EXPECT_NE(capture.Contents().find("[launcher]"), std::string::npos) << capture.Contents();
  }
}

TEST(CallRPC, RefusedConnectionIsAFailure) {
  uint16_t port;
  {
    // This stub only lends its port number: it is destroyed at the end of the block, before the
    // client connects.
    HttpStub gone([](const http::Request&) { return HttpStub::Answer{}; });
    port = gone.port();
  }
  RpcClient client("http://127.0.0.1:" + std::to_string(port) + "/rpc");
  std::string got;
  EXPECT_FALSE(CallRPC(client, &got, "corvex.WalletGetAccount", nlohmann::json::array()));
}

TEST(CallRPC, ErrorMembersNeverShowTheResult) {
  // An answer that carries both members: the warning shows the error, not the result.
  HttpStub stub([](const http::Request&) {
    return HttpStub::Answer{
        200, R"({"jsonrpc":"2.0","id":0,"result":{"keystore":"SECRET"},"error":{"code":1}})"};
  });
  log::LogCapture capture(command::Logger().logger());
  RpcClient client(stub.url("/rpc"));
  std::string got;
  EXPECT_FALSE(CallRPC(client, &got, "corvex.WalletExportKeyStore", nlohmann::json::array()));
  EXPECT_EQ(capture.Contents().find("SECRET"), std::string::npos) << capture.Contents();
}

}  // namespace
}  // namespace corvex::launcher::supervision
