// The API's HTTP server: "/rpc" (the "corvex" service over JSON-RPC 2.0) and the media
// server's HLS routes under "/stream/". The server has no connection cap and no request
// time limit.
#include <memory>
#include <string>
#include <string_view>

#include "chain/rpc/jsonrpc2/http_handler.h"
#include "platform/config/reader.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/net/tcp.h"
#include "platform/rpc/server.h"
#include "platform/sync/task_group.h"
#include "relay/api/handler.h"
#include "relay/api/service.h"
#include "relay/cmd/components.h"
#include "relay/common/logger.h"
#include "relay/media/upload_manager.h"

namespace corvex::relay::cmd {

namespace {

const common::Logger& Log() {
  static const common::Logger log("API");
  return log;
}

std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

class HttpApi final : public ApiServer {
 public:
  explicit HttpApi(const ApiParts& parts)
      : handler_(api::NewRPCHandler(parts.cs, parts.ms, parts.db, parts.w)),
        json_(&rpc_),
        hls_(parts.ms->HandleHLSPlay()),
        server_([this](http::Response& res, const http::Request& req,
                       const http::RequestInfo& info) { Route(res, req, info); }) {
    if (auto st = rpc_.Register(api::kServiceName, api::CorvexService(*handler_)); !st)
      Log().Fatal(st.error().message());
  }
  ~HttpApi() override {
    server_.Stop();
    tasks_.Wait();
  }

  void Start() {
    const std::string addr = config::Global().GetString("http.listen_address");
    auto ep = media::ParseListenAddress(addr);
    if (!ep) Log().Fatalf("Failed to start HTTP server: {}", ep.error());
    auto l = net::TcpListener::Listen(*ep);
    if (!l) Log().Fatalf("Failed to start HTTP server: {}", l.error());
    port_ = (*l)->addr().port;
    Log().Info("HTTP server listening on http://", addr);
    listener_ = std::move(*l);
    tasks_.Go([this] { (void)server_.Serve(std::move(listener_)); });
  }

  uint16_t port() const override { return port_; }

 private:
  void Route(http::Response& res, const http::Request& req, const http::RequestInfo& info) {
    std::string_view path = PathOf(std::string_view(req.target().data(), req.target().size()));
    if (path == "/rpc") {
      json_.ServeHTTP(res, req, info.remote_address);
    } else if (path.starts_with("/stream/")) {
      hls_->ServeHTTP(res, req, info);
    } else {
      http::NotFound(res);
    }
  }

  netrpc::Server rpc_;
  std::unique_ptr<api::CorvexRPCHandler> handler_;
  rpc::jsonrpc2::HttpHandler json_;
  std::shared_ptr<http::Router> hls_;
  http::Server server_;
  std::unique_ptr<net::TcpListener> listener_;  // until the serving task takes it
  uint16_t port_ = 0;
  sync::TaskGroup tasks_;
};

}  // namespace

std::unique_ptr<ApiServer> StartAPI(const sync::Context& root, const ApiParts& parts) {
  auto api = std::make_unique<HttpApi>(parts);
  api->Start();
  return api;
}

}  // namespace corvex::relay::cmd
