// The "ombrel" service wired to real parts: an uptime miner, dispatcher and chain store
// over a fake network (the miner's test rig), a wallet over LevelDB, and a chain RPC
// client; calls go through the JSON-RPC codec's HTTP handler with a chosen peer address
// and Origin, as the server shell hands them over.
#pragma once

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <memory>
#include <optional>
#include <string>

#include "chain/rpc/jsonrpc2/http_handler.h"
#include "chain/rpc/service/service.h"
#include "chain/uptime/uptime_test_util.h"
#include "chain/wallet/wallet_test_util.h"

namespace corvex::rpc::service::testutil {

namespace http = boost::beast::http;

inline constexpr const char* kLocal = "127.0.0.1:40001";

struct ServiceRig {
  explicit ServiceRig(std::shared_ptr<client::Client> c) {
    miner.cfg.Set("rpc.timeoutSecs", int64_t{60});
    service = std::make_unique<NimbarNodeRPCService>(&miner.dispatcher, miner.store.chain.get(),
                                                     miner.miner.get(), wallet.wallet.get(),
                                                     std::move(c), &miner.cfg);
    EXPECT_TRUE(server.Register(kServiceName, service->Methods()));
    handler = std::make_unique<jsonrpc2::HttpHandler>(&server);
  }
  ~ServiceRig() { service.reset(); }

  // The whole JSON-RPC response to "ombrel.<method>" with params.
  Json Call(const std::string& method, Json params = Json::array(),
            const std::string& remote = kLocal, std::optional<std::string> origin = {}) {
    jsonrpc2::HttpRequest req{http::verb::post, "/rpc", 11};
    req.set(http::field::content_type, "application/json");
    if (origin) req.set(http::field::origin, *origin);
    Json body = {
        {"jsonrpc", "2.0"}, {"method", std::string(kServiceName) + "." + method}, {"id", 1}};
    if (!params.is_null()) body["params"] = params;
    req.body() = body.dump();
    jsonrpc2::HttpResponse res;
    handler->ServeHTTP(res, req, remote);
    return Json::parse(res.body());
  }
  // The result, failing the test on an error answer.
  Json Result(const std::string& method, Json params = Json::array()) {
    Json r = Call(method, std::move(params));
    EXPECT_FALSE(r.contains("error")) << method << ": " << r.dump();
    return r["result"];
  }
  // The error message, failing the test on a success (and on a code other than -32000).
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

  uptime::testutil::MinerRig miner;
  wallet::testutil::WalletRig wallet;
  netrpc::Server server;
  std::unique_ptr<NimbarNodeRPCService> service;  // after the server: goes first
  std::unique_ptr<jsonrpc2::HttpHandler> handler;
};

}  // namespace corvex::rpc::service::testutil
