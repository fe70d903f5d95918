// The chain RPC client against a fake endpoint (jayson over HTTP, a ws server that drops
// connections on request): the request form, the error rules of both transports, the
// one redial, and the three remote calls.
#include "chain/rpc/client/client.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "chain/common/hex.h"
#include "chain/ledger/types/tx_wire.h"
#include "chain/rpc/client/calls.h"
#include "chain/rpc/client/fake_endpoint_test_util.h"
#include "platform/testkit/testkit.h"

namespace corvex::rpc::client {
namespace {

namespace lt = ledger::types;
using testutil::FakeEndpoint;
using Json = nlohmann::json;

TEST(ChainRpcClient, EndpointURLChoosesTheTransport) {
  struct Case {
    std::string url;
    bool ws;
  } cases[] = {
      {"ws://127.0.0.1:1/ws", true},
      {"https://chain.example/rpc", false},
      {"ws://127.0.0.1:1/WS", false},
      {"http://chain.example/ws/", false},
      {"/ws", true},
      {"ws", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWebSocketURL(c.url), c.ws) << c.url;
  auto http = DialClient("http://127.0.0.1:1/rpc");
  ASSERT_TRUE(http);
  EXPECT_NE(dynamic_cast<HTTPClient*>(http->get()), nullptr);
  // A websocket endpoint is dialled at once: nothing listens on port 1.
  EXPECT_FALSE(DialClient("ws://127.0.0.1:1/ws"));
}

TEST(ChainRpcClientDeathTest, FailedDialAtConstructionEndsTheProcess) {
  EXPECT_EXIT(NewClient("ws://127.0.0.1:1/ws"), ::testing::ExitedWithCode(1),
              "Failed to connect to the chain RPC endpoint");
}

class ChainRpcClientFake : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
    fake_ = std::make_unique<FakeEndpoint>();
    ASSERT_TRUE(fake_->ok()) << "the fake endpoint did not start";
  }
  Json Requests(Client& c) {
    netrpc::ValueOf<Json> out;
    EXPECT_TRUE(c.Call("test.Requests", Json::array(), &out));
    return out.value();
  }
  std::unique_ptr<FakeEndpoint> fake_;
};

TEST_F(ChainRpcClientFake, HttpRequestsCarryTheJsonRpcFormAndCountIds) {
  HTTPClient c(fake_->Url("/rpc"));
  netrpc::ValueOf<Json> out;
  ASSERT_TRUE(c.Call("test.Echo", Json::array({1, "a"}), &out));
  EXPECT_EQ(out.value(), Json::array({1, "a"}));
  out.value() = "kept";
  ASSERT_TRUE(c.Call("test.Echo", Json::array(), &out));
  EXPECT_EQ(out.value(), "kept") << "a null result leaves the target as it was";
  ASSERT_TRUE(c.Call("test.Echo", Json::array(), nullptr));

  Json log = Requests(c);
  ASSERT_EQ(log.size(), 3u);
  for (size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    EXPECT_EQ(log[i]["headers"]["content-type"], "application/json");
    EXPECT_EQ(log[i]["headers"]["accept"], "application/json");
    Json body = Json::parse(log[i]["body"].get<std::string>());
    EXPECT_EQ(body["jsonrpc"], "2.0");
    EXPECT_EQ(body["method"], "test.Echo");
    EXPECT_EQ(body["id"], i);
    EXPECT_EQ(body.contains("params"), i == 0) << "no \"params\" for an empty list";
  }
}

TEST_F(ChainRpcClientFake, HttpErrorsFollowTheResponseNotTheStatus) {
  struct Case {
    std::string path, method, want;  // want: the error text, or a prefix ending in '*'
  } cases[] = {
      {"/rpc", "test.Fail", "-32000: remote says no"},
      {"/rpc", "no.Such", "-32601: Method not found"},
      {"/timeout", "test.Echo", "0: Timeout"},
      {"/garbage", "test.Echo", "rpc client: the response is not JSON*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.method);
    HTTPClient client(fake_->Url(c.path));
    Status st = client.Call(c.method, Json::array(), nullptr);
    ASSERT_FALSE(st);
    if (c.want.back() == '*') {
      EXPECT_EQ(st.error().message().rfind(c.want.substr(0, c.want.size() - 1), 0), 0u)
          << st.error().message();
    } else {
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
  HTTPClient down("http://127.0.0.1:1/rpc");
  Status st = down.Call("test.Echo", Json::array(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("http: POST http://127.0.0.1:1/rpc: ", 0), 0u)
      << st.error().message();
}

TEST_F(ChainRpcClientFake, RemoteCallsSendTheirRecordsAndReadTheAnswers) {
  HTTPClient c(fake_->Url("/rpc"));
  common::Address a = common::HexToAddress("0x2a7d7e66f4b2b1a0a5e3b1f5c6d7e8f9a0b1c2d3");
  auto acc = GetAccount(c, a);
  ASSERT_TRUE(acc) << acc.error().message();
  EXPECT_EQ(acc->Sequence, 41u);
  EXPECT_EQ(acc->Balance.ZoltWei, mpz_class(6));
  EXPECT_EQ(acc->LastUpdatedBlockHeight, 7u);

  lt::SendTx tx;
  tx.Fee = lt::NewCoins(0, 1000);
  tx.Inputs.push_back({a, lt::NewCoins(1, 1000), 1, std::nullopt});
  tx.Outputs.push_back({a, lt::NewCoins(1, 0)});
  netrpc::ValueOf<BroadcastRawTransactionResult> res;
  ASSERT_TRUE(BroadcastTx(c, tx, &res));
  std::string feHash = "0x";
  for (int i = 0; i < 32; ++i) feHash += "fe";
  EXPECT_EQ(res.value().Hash, feHash);
  EXPECT_EQ(res.value().Block, nullptr);
  ASSERT_TRUE(BroadcastTxAsync(c, tx, nullptr));

  Json log = Requests(c);
  ASSERT_EQ(log.size(), 3u);
  Json get = Json::parse(log[0]["body"].get<std::string>());
  EXPECT_EQ(get["method"], "corvex.GetAccount");
  EXPECT_EQ(get["params"], Json::parse(R"([{"name":"","address":")" + a.Hex() +
                                       R"(","height":"0","preview":true}])"));
  std::string hex = common::Bytes2Hex(*lt::TxToBytes(tx));
  for (size_t i : {1, 2}) {
    Json b = Json::parse(log[i]["body"].get<std::string>());
    EXPECT_EQ(b["method"],
              i == 1 ? "corvex.BroadcastRawTransaction" : "corvex.BroadcastRawTransactionAsync");
    EXPECT_EQ(b["params"], Json::array({{{"tx_bytes", hex}}}));
  }
}

Json Info(Client& c) {
  netrpc::ValueOf<Json> out;
  Status st = c.Call("test.Info", Json::array(), &out);
  EXPECT_TRUE(st) << st.error().message();
  return out.value();
}

TEST_F(ChainRpcClientFake, WebSocketRedialsOnceAfterTheConnectionShutDown) {
  auto dialled = WSClient::Dial(fake_->WsUrl());
  ASSERT_TRUE(dialled) << dialled.error().message();
  WSClient& c = **dialled;
  Json info = Info(c);
  EXPECT_EQ(info["origin"], fake_->WsUrl()) << "the URL is the origin";
  EXPECT_TRUE(info["protocol"].is_null()) << "no subprotocol asked for";

  // A call cut off by the drop comes back as it failed; it is not repeated.
  Status st = c.Call("test.Drop", Json::array(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unexpected EOF");
  // The next call meets the shut-down connection, dials again and succeeds.
  netrpc::ValueOf<Json> out;
  st = c.Call("test.Echo", Json::array({"again"}), &out);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(out.value(), Json::array({"again"}));
  EXPECT_EQ(Info(c)["connections"], 2);

  // A redial that fails is returned; the call after it dials again.
  ASSERT_FALSE(c.Call("test.DropAndRefuseNext", Json::array(), nullptr));
  st = c.Call("test.Echo", Json::array(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("websocket: handshake", 0), 0u) << st.error().message();
  ASSERT_TRUE(c.Call("test.Echo", Json::array(), nullptr));
  EXPECT_EQ(Info(c)["connections"], 3);

  // Errors of the remote method come back unchanged: the codec gives the error object.
  st = c.Call("test.Fail", Json::array(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(Json::parse(st.error().message()),
            Json::parse(R"({"code":-32000,"message":"remote says no"})"));
}

TEST_F(ChainRpcClientFake, ConcurrentCallsAfterADropShareOneNewConnection) {
  auto dialled = WSClient::Dial(fake_->WsUrl());
  ASSERT_TRUE(dialled);
  WSClient& c = **dialled;
  ASSERT_FALSE(c.Call("test.Drop", Json::array(), nullptr));
  std::vector<Status> results(6);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back([&, i] { results[i] = c.Call("test.Echo", Json::array({i}), nullptr); });
    }
  }
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(Info(c)["connections"], 2);
}

}  // namespace
}  // namespace corvex::rpc::client
