// The API's HTTP server: the "corvex" service (its own methods and the wallet methods)
// on the node's one HTTP endpoint, with the HLS routes, the log and status pages and the
// embedded web page (relay/web/http_api.h).
#include <memory>

#include "platform/rpc/server.h"
#include "relay/api/handler.h"
#include "relay/api/service.h"
#include "relay/cmd/components.h"
#include "relay/common/logger.h"
#include "relay/web/http_api.h"

namespace corvex::relay::cmd {

namespace {

const common::Logger& ApiLog() {
  static const common::Logger log("API");
  return log;
}

class HttpApi final : public ApiServer {
 public:
  explicit HttpApi(const ApiParts& parts)
      : handler_(api::NewRPCHandler(parts.cs, parts.ms, parts.db, parts.w)) {
    if (auto st = rpc_.Register(api::kServiceName, api::CorvexService(*handler_)); !st)
      ApiLog().Fatal(st.error().message());
    web_ = std::make_unique<web::HttpApi>(
        web::HttpApiParts{.wallet = parts.w, .hls = parts.ms->HandleHLSPlay(), .rpc = &rpc_});
  }

  void Start() { web_->Start(); }
  uint16_t port() const override { return web_->port(); }

 private:
  netrpc::Server rpc_;
  std::unique_ptr<api::CorvexRPCHandler> handler_;
  std::unique_ptr<web::HttpApi> web_;  // last: stops before the service goes
};

}  // namespace

std::unique_ptr<ApiServer> StartAPI(const sync::Context&, const ApiParts& parts) {
  auto api = std::make_unique<HttpApi>(parts);
  api->Start();
  return api;
}

}  // namespace corvex::relay::cmd
