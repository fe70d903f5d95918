// The relay node's HTTP server on 127.0.0.1 (or every interface) over real parts: a
// wallet over LevelDB, the "corvex" service with the wallet methods (on a chain RPC
// endpoint that is down), and a stand-in HLS router; requests go through curl.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "chain/rpc/service/wallet_methods.h"
#include "chain/wallet/wallet_test_util.h"
#include "platform/config/reader.h"
#include "platform/testkit/testkit.h"
#include "relay/api/service.h"
#include "relay/common/config_defaults.h"
#include "relay/web/http_api.h"

namespace corvex::relay::web::testutil {

struct Fetched {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Runs curl with `args` before the URL and parses its "-i" output. `wrap` turns curl's
// argv into the one to run (a network namespace's Command), when given.
inline Fetched Curl(
    const std::vector<std::string>& args, const std::string& url,
    const std::function<std::vector<std::string>(std::vector<std::string>)>& wrap = nullptr) {
  std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "60"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  auto run = testkit::Run(wrap ? wrap(std::move(argv)) : argv);
  Fetched f;
  const std::string& out = run.output;
  size_t end = out.find("\r\n\r\n");
  if (run.exit_code != 0 || end == std::string::npos) {
    ADD_FAILURE() << "curl " << url << " failed (" << run.exit_code << "): " << out;
    return f;
  }
  std::istringstream head(out.substr(0, end));
  std::string line;
  std::getline(head, line);
  if (line.size() > 12) f.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    f.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  f.body = out.substr(end + 4);
  return f;
}

struct ApiRig {
  explicit ApiRig(const std::string& listen = "127.0.0.1:0") {
    common::InitDefaultConfig(cfg);
    cfg.Set("http.listen_address", listen);
    methods = std::make_unique<rpc::service::WalletMethods>(
        wallet.wallet.get(), std::make_shared<rpc::client::HTTPClient>("http://127.0.0.1:1/rpc"),
        &cfg, api::WalletOptions());
    netrpc::Service s;
    methods->Register(s);
    EXPECT_TRUE(rpc.Register("corvex", std::move(s)));
    hls = std::make_shared<http::Router>();
    (void)hls->Handle("/stream/{streamid}.m3u8",
                      [](http::Response& res, const http::Request&, const http::RequestInfo& info) {
                        res.body() = "playlist of " + info.vars.at("streamid");
                      });
    server = std::make_unique<HttpApi>(HttpApiParts{wallet.wallet.get(), hls, &rpc}, &cfg);
    server->Start();
  }
  ~ApiRig() {
    server.reset();
    methods.reset();
  }
  std::string Url(const std::string& target, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(server->port()) + target;
  }
  Fetched Get(const std::string& target, std::vector<std::string> args = {}) const {
    return Curl(args, Url(target));
  }

  config::Reader cfg;
  wallet::testutil::WalletRig wallet;
  netrpc::Server rpc;
  std::unique_ptr<rpc::service::WalletMethods> methods;
  std::shared_ptr<http::Router> hls;
  std::unique_ptr<HttpApi> server;  // last: goes first
};

}  // namespace corvex::relay::web::testutil
