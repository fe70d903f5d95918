// The wallet methods registered on a "corvex" service over a real wallet (LevelDB in a
// temporary folder) and a chain RPC client; calls go through the JSON-RPC codec's HTTP
// handler with a chosen peer address and Origin, as the HTTP server hands them over.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "chain/rpc/jsonrpc2/http_handler.h"
#include "chain/wallet/wallet_test_util.h"
#include "platform/config/reader.h"
#include "relay/api/wallet_methods.h"
#include "relay/common/config_defaults.h"

namespace corvex::relay::api::testutil {

using Json = nlohmann::json;
inline constexpr const char* kLocal = "127.0.0.1:40001";

struct WalletMethodsRig {
  explicit WalletMethodsRig(std::shared_ptr<rpc::client::Client> c,
                            WalletMethods::Options options = {}) {
    common::InitDefaultConfig(cfg);
    methods = std::make_unique<WalletMethods>(wallet.wallet.get(), std::move(c), &cfg, options);
    netrpc::Service s;
    methods->Register(s);
    EXPECT_TRUE(server.Register("corvex", std::move(s)));
    handler = std::make_unique<rpc::jsonrpc2::HttpHandler>(&server);
  }
  ~WalletMethodsRig() { methods.reset(); }

  // The whole JSON-RPC response to "corvex.<method>" with params.
  Json Call(const std::string& method, Json params = Json::array(),
            const std::string& remote = kLocal, std::optional<std::string> origin = {}) {
    namespace bhttp = boost::beast::http;
    rpc::jsonrpc2::HttpRequest req{bhttp::verb::post, "/rpc", 11};
    req.set(bhttp::field::content_type, "application/json");
    if (origin) req.set(bhttp::field::origin, *origin);
    req.body() = Json{
        {"jsonrpc", "2.0"},
        {"method", "corvex." + method},
        {"params", params},
        {"id", 1}}.dump();
    rpc::jsonrpc2::HttpResponse res;
    handler->ServeHTTP(res, req, remote);
    return Json::parse(res.body());
  }
  Json Result(const std::string& method, Json params = Json::array()) {
    Json r = Call(method, std::move(params));
    EXPECT_FALSE(r.contains("error")) << method << ": " << r.dump();
    return r["result"];
  }
  std::string ErrorOf(const std::string& method, Json params = Json::array(),
                      const std::string& remote = kLocal, std::optional<std::string> origin = {}) {
    Json r = Call(method, std::move(params), remote, std::move(origin));
    if (!r.contains("error")) {
      ADD_FAILURE() << method << " succeeded: " << r.dump();
      return "";
    }
    return r["error"]["message"].get<std::string>();
  }

  config::Reader cfg;
  wallet::testutil::WalletRig wallet;
  netrpc::Server server;
  std::unique_ptr<WalletMethods> methods;  // after the server: goes first
  std::unique_ptr<rpc::jsonrpc2::HttpHandler> handler;
};

}  // namespace corvex::relay::api::testutil
