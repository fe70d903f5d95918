// The rig of the wallet methods' tests, for the chain node's service and the relay node's:
//
//   JsonRpcRig        an RPC server and the JSON-RPC codec's HTTP handler over it; calls
//                     go to "<service>.<method>" with a chosen peer address and Origin, as
//                     the HTTP servers hand them over
//   WalletMethodsRig  the wallet methods alone over a real wallet (LevelDB in a temporary
//                     folder) and a chain RPC client, with the settings a test chooses
//   FakeChainTest     a fixture running the fake chain RPC endpoint, with the calls it got
//   kCallers          callers the local-caller guard serves or refuses
//   Down()            a chain RPC client of an endpoint nothing listens on
//   DecodeSendTx()    the send transaction of a WalletSend result
#pragma once

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chain/common/hex.h"
#include "chain/ledger/types/tx_wire.h"
#include "chain/rpc/client/fake_endpoint_test_util.h"
#include "chain/rpc/jsonrpc2/http_handler.h"
#include "chain/rpc/service/wallet_methods.h"
#include "chain/wallet/wallet_test_util.h"
#include "platform/config/reader.h"
#include "platform/testkit/testkit.h"

namespace corvex::rpc::service::testutil {

inline constexpr const char* kLocal = "127.0.0.1:40001";

struct Caller {
  const char* what;
  std::string remote;  // the TCP peer
  std::optional<std::string> origin;
  bool served;  // by the guarded methods
};
inline const Caller kCallers[] = {
    {"loopback, no Origin", kLocal, std::nullopt, true},
    {"IPv6 loopback", "[::1]:5000", std::nullopt, true},
    {"loopback page by name", kLocal, "http://localhost:7935", true},
    {"loopback page by address", kLocal, "http://127.0.0.1:7935", true},
    {"another host", "192.0.2.7:5000", std::nullopt, false},
    {"a web page elsewhere", kLocal, "https://evil.example", false},
    {"a page named like loopback", kLocal, "http://127.0.0.1.evil.example", false},
    {"a sandboxed page", kLocal, "null", false},
    {"no peer address", "", std::nullopt, false},
};

inline std::shared_ptr<client::Client> Down() {
  return std::make_shared<client::HTTPClient>("http://127.0.0.1:1/rpc");
}

// The send transaction in a WalletSend result's "tx_bytes"; none, with a test failure,
// when the bytes are no signed send of one input and one output.
inline std::optional<ledger::types::SendTx> DecodeSendTx(const Json& result) {
  auto decoded = ledger::types::TxFromBytes(common::Hex2Bytes(result["tx_bytes"].get<std::string>()));
  if (!decoded) {
    ADD_FAILURE() << "tx_bytes do not decode: " << decoded.error().message();
    return std::nullopt;
  }
  auto* tx = dynamic_cast<ledger::types::SendTx*>(decoded->get());
  if (!tx || tx->Inputs.size() != 1 || tx->Outputs.size() != 1 || !tx->Inputs[0].Signature) {
    ADD_FAILURE() << "not a signed send of one input and one output: " << result.dump();
    return std::nullopt;
  }
  return *tx;
}

class JsonRpcRig {
 public:
  explicit JsonRpcRig(std::string service)
      : service_(std::move(service)), handler_(std::make_unique<jsonrpc2::HttpHandler>(&server)) {}
  virtual ~JsonRpcRig() = default;

  // The whole JSON-RPC response to "<service>.<method>" with params (none when null), for
  // a request that ends with ctx.
  Json Call(const std::string& method, Json params = Json::array(),
            const std::string& remote = kLocal, std::optional<std::string> origin = {},
            const sync::Context& ctx = sync::Context::Background()) {
    namespace http = boost::beast::http;
    jsonrpc2::HttpRequest req{http::verb::post, "/rpc", 11};
    req.set(http::field::content_type, "application/json");
    if (origin) req.set(http::field::origin, *origin);
    Json body = {{"jsonrpc", "2.0"}, {"method", service_ + "." + method}, {"id", 1}};
    if (!params.is_null()) body["params"] = std::move(params);
    req.body() = body.dump();
    jsonrpc2::HttpResponse res;
    handler_->ServeHTTP(res, req, remote, ctx);
    return Json::parse(res.body());
  }
  // The result, failing the test on an error answer.
  Json Result(const std::string& method, Json params = Json::array()) {
    Json r = Call(method, std::move(params));
    EXPECT_FALSE(r.contains("error")) << method << ": " << r.dump();
    return r["result"];
  }
  // The error message, failing the test on a success and on a code other than -32000.
  std::string ErrorOf(const std::string& method, Json params = Json::array(),
                      const std::string& remote = kLocal, std::optional<std::string> origin = {}) {
    Json r = Call(method, std::move(params), remote, std::move(origin));
    if (!r.contains("error")) {
      ADD_FAILURE() << method << " succeeded: " << r.dump();
      return "";
    }
    EXPECT_EQ(r["error"]["code"], -32000) << r.dump();
    return r["error"]["message"].get<std::string>();
  }

  netrpc::Server server;

 private:
  const std::string service_;
  std::unique_ptr<jsonrpc2::HttpHandler> handler_;
};

struct WalletMethodsRig : JsonRpcRig {
  // The settings of a test: the chain ID under "test.chain_id" ("test-chain"), the limit
  // in milliseconds under "test.limit_ms" (60 s), failed lookups kept in lookupFailures.
  explicit WalletMethodsRig(std::shared_ptr<client::Client> c,
                            std::optional<WalletMethods::Options> options = {},
                            const std::string& service = "wallet")
      : JsonRpcRig(service) {
    cfg.Set("test.chain_id", "test-chain");
    cfg.Set("test.limit_ms", int64_t{60000});
    if (!options) {
      options = WalletMethods::Options{
          .chain_id_key = "test.chain_id",
          .chain_call_limit =
              [this] { return std::chrono::milliseconds(cfg.GetInt("test.limit_ms")); },
          .lookup_failed =
              [this](const Error& e) {
                std::lock_guard lock(mu);
                lookupFailures.push_back(e.message());
              }};
    }
    methods = std::make_unique<WalletMethods>(wallet.wallet.get(), std::move(c), &cfg,
                                              std::move(*options));
    netrpc::Service s;
    methods->Register(s);
    EXPECT_TRUE(server.Register(service, std::move(s)));
  }
  ~WalletMethodsRig() override { methods.reset(); }

  std::vector<std::string> LookupFailures() {
    std::lock_guard lock(mu);
    return lookupFailures;
  }

  config::Reader cfg;
  wallet::testutil::WalletRig wallet;
  std::mutex mu;
  std::vector<std::string> lookupFailures;
  std::unique_ptr<WalletMethods> methods;  // last: goes first
};

class FakeChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
    fake_ = std::make_unique<client::testutil::FakeEndpoint>();
    ASSERT_TRUE(fake_->ok()) << "the fake endpoint did not start";
  }
  // A client of the endpoint: "/rpc" answers at once, "/late" after 3 seconds.
  std::shared_ptr<client::Client> Client(const std::string& path = "/rpc") {
    return std::make_shared<client::HTTPClient>(fake_->Url(path));
  }
  // The calls the endpoint received, as {"method", "params"}, without the test's own
  // ("test.*").
  Json Calls() {
    client::HTTPClient c(fake_->Url("/rpc"));
    netrpc::ValueOf<Json> out;
    EXPECT_TRUE(c.Call("test.Requests", Json::array(), &out));
    Json calls = Json::array();
    for (const auto& q : out.value()) {
      Json body = Json::parse(q["body"].get<std::string>());
      if (body["method"].get<std::string>().rfind("test.", 0) == 0) continue;
      calls.push_back({{"method", body["method"]}, {"params", body["params"]}});
    }
    return calls;
  }
  // The account that "corvex.GetAccount" answers from now on.
  void SetAccount(const Json& account) {
    client::HTTPClient c(fake_->Url("/rpc"));
    netrpc::ValueOf<Json> done;
    ASSERT_TRUE(c.Call("test.SetAccount", Json::array({account}), &done));
  }
  std::unique_ptr<client::testutil::FakeEndpoint> fake_;
};

}  // namespace corvex::rpc::service::testutil
