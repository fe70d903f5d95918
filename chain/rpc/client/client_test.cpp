// The chain RPC client against a fake endpoint (jayson over HTTP, a ws server that drops
// connections on request): the request form, the error rules of both transports, the
// one redial, and the three remote calls.
#include "chain/rpc/client/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "chain/common/hex.h"
#include "chain/ledger/types/tx_wire.h"
#include "chain/rpc/client/calls.h"
#include "chain/rpc/client/fake_endpoint_test_util.h"
#include "chain/rpc/jsonrpc2/server_codec.h"
#include "platform/http/local_server_test_util.h"
#include "platform/http/server.h"
#include "platform/http/websocket_server.h"
#include "platform/rpc/server.h"
#include "platform/sync/task_group.h"
#include "platform/testkit/testkit.h"

namespace corvex::rpc::client {
namespace {

namespace lt = ledger::types;
using testutil::FakeEndpoint;
using Json = nlohmann::json;
using namespace std::chrono_literals;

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

// A websocket chain endpoint in this process: "test.Echo" answers its first parameter,
// "test.Hang" answers only once the endpoint goes. DropAll ends every connection; while
// stalled, the handshake of a new connection is never answered.
class WsEndpoint {
 public:
  WsEndpoint()
      : server_([](http::Response& res, const http::Request&, const http::RequestInfo&) {
          res.result(boost::beast::http::status::not_found);
        }) {
    std::tie(stop_, cancel_) = sync::WithCancel(sync::Context::Background());
    netrpc::Service svc;
    svc.Method<Json, Json>("Echo", [](const Json& a, Json* r) -> Status {
      *r = a;
      return {};
    });
    svc.Method<Json, Json>("Hang", [this](const Json&, Json*) -> Status {
      stop_.Wait();
      return {};
    });
    EXPECT_TRUE(rpc_.Register("test", std::move(svc)));
    server_.SetUpgradeHandler([this](http::Upgrade& up) {
      handshakes_++;
      if (stalled_) {
        stop_.Wait();
        return true;
      }
      auto ws = http::AcceptWebSocket(up);
      if (!ws) return true;
      {
        std::lock_guard<std::mutex> lock(mu_);
        streams_.push_back(*ws);
      }
      rpc::jsonrpc2::ServerCodec codec(*ws, &rpc_);
      rpc_.ServeCodec(codec);
      // The stream lives on the connection, which goes when the hook returns.
      std::lock_guard<std::mutex> lock(mu_);
      std::erase(streams_, *ws);
      return true;
    });
    auto l = net::TcpListener::Listen({"127.0.0.1", 0});
    EXPECT_TRUE(l.has_value());
    port_ = (*l)->addr().port;
    listener_ = std::move(*l);
    EXPECT_TRUE(tasks_.Go([this] { (void)server_.Serve(std::move(listener_)); }));
  }
  ~WsEndpoint() {
    cancel_();
    DropAll();
    server_.Stop();
    tasks_.Wait();
  }

  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }
  void DropAll() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& s : streams_) s->Close();
    streams_.clear();
  }
  void Stall(bool on) { stalled_ = on; }
  int handshakes() const { return handshakes_.load(); }

 private:
  sync::Context stop_;
  sync::CancelFunc cancel_;
  netrpc::Server rpc_;
  http::Server server_;
  uint16_t port_ = 0;
  std::unique_ptr<net::TcpListener> listener_;
  std::atomic<bool> stalled_{false};
  std::atomic<int> handshakes_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<net::ByteStream>> streams_;
  sync::TaskGroup tasks_;
};

// Time taken by f.
template <class F>
std::chrono::steady_clock::duration Timed(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::steady_clock::now() - t0;
}

// Against an endpoint that takes the connection and never answers, a call ends when its
// context does: at its deadline, or when it is cancelled, over either transport.
TEST(ChainRpcClient, CallsToAnEndpointThatNeverAnswersEndWithTheirContext) {
  http::testutil::SilentServer silent;
  HTTPClient client(silent.Url("/rpc"));
  {
    SCOPED_TRACE("deadline");
    auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), 1s);
    Status st;
    auto took = Timed([&] { st = client.Call(ctx, "test.Echo", Json::array(), nullptr); });
    cancel();
    EXPECT_FALSE(st) << "a silent endpoint answered";
    EXPECT_GE(took, 900ms) << "ended before its deadline: " << st.error().message();
    EXPECT_LT(took, 10s) << "outlived its deadline";
  }
  {
    SCOPED_TRACE("cancelled");
    auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
    size_t before = silent.accepted();
    std::jthread canceller([&, cancel = cancel] {
      ASSERT_TRUE(testkit::Eventually([&] { return silent.accepted() > before; }, 30s))
          << "the call never reached the endpoint";
      cancel();
    });
    Status st;
    auto took = Timed([&] { st = client.Call(ctx, "test.Echo", Json::array(), nullptr); });
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(sync::kErrCanceled)) << st.error().message();
    EXPECT_LT(took, 10s) << "outlived its cancellation";
  }
}

// A redial to an endpoint that has stopped answering handshakes holds no call past its
// own deadline: the dial runs outside the client's lock and is bounded. Once the endpoint
// answers again, the next call dials and goes through.
TEST(ChainRpcClient, AStalledRedialHoldsEachCallOnlyForItsOwnDeadline) {
  WsEndpoint ws;
  auto dialled = WSClient::Dial(ws.Url());
  ASSERT_TRUE(dialled) << dialled.error().message();
  WSClient& c = **dialled;
  ASSERT_TRUE(c.Call("test.Echo", Json::array({1}), nullptr));
  ws.Stall(true);
  ws.DropAll();
  std::vector<Status> results(4);
  auto took = Timed([&] {
    std::vector<std::jthread> calls;
    for (size_t i = 0; i < results.size(); ++i) {
      calls.emplace_back([&, i] {
        auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), 2s);
        results[i] = c.Call(ctx, "test.Echo", Json::array({i}), nullptr);
        cancel();
      });
    }
  });
  for (const auto& r : results) EXPECT_FALSE(r) << "answered while the endpoint was stalled";
  EXPECT_LT(took, 10s) << "a call waited past its deadline for the dial";
  ws.Stall(false);
  Status st = c.Call("test.Echo", Json::array({"back"}), nullptr);
  EXPECT_TRUE(st) << st.error().message();
}

// Calls that go unanswered past their deadlines cost a bounded number of waiting records:
// after kMaxAbandonedCalls of them the connection is given up and the next call dials.
TEST(ChainRpcClient, AConnectionThatStopsAnsweringIsGivenUp) {
  WsEndpoint ws;
  auto dialled = WSClient::Dial(ws.Url());
  ASSERT_TRUE(dialled) << dialled.error().message();
  WSClient& c = **dialled;
  {
    std::vector<std::jthread> calls;
    for (int i = 0; i < kMaxAbandonedCalls; ++i) {
      calls.emplace_back([&] {
        auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), 200ms);
        EXPECT_FALSE(c.Call(ctx, "test.Hang", Json::array(), nullptr));
        cancel();
      });
    }
  }
  EXPECT_EQ(ws.handshakes(), 1);
  Status st = c.Call("test.Echo", Json::array({"fresh"}), nullptr);
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(ws.handshakes(), 2) << "the silent connection was kept";
}

}  // namespace
}  // namespace corvex::rpc::client
