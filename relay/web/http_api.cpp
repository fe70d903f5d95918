/*
 * Serves the node's local HTTP routes and its websocket from one server. Ordinary requests pass
 * from ServeHTTP through the loopback guard to Route, which picks the handler by path; upgrade
 * requests go to ServeWebSocket instead. HTTP and websocket calls end at the same RPC server.
 * Listen binds the port, and Start binds it if that has not been done, then hands the listener to
 * a background task.
 */
#include "relay/web/http_api.h"

#include <mutex>
#include <utility>

#include "platform/http/url.h"
#include "platform/http/websocket_server.h"
#include "platform/net/loopback.h"
#include "platform/rpc/peer_info.h"
#include "relay/common/global.h"
#include "relay/common/logger.h"
#include "relay/media/upload_manager.h"
#include "relay/web/codec_context.h"
#include "relay/web/guard.h"
#include "relay/web/log_status.h"
#include "relay/web/ui_files.h"

namespace corvex::relay::web {

namespace bhttp = boost::beast::http;

namespace {

const common::Logger& Log() {
  static const common::Logger log("API");
  return log;
}

// For "/ws?x=1" this gives "/ws"; without "?" or "#" the whole target remains. The view points
// into the request and must not outlive it.
std::string_view PathOf(const http::Request& req) {
  std::string_view t(req.target().data(), req.target().size());
  return t.substr(0, t.find_first_of("?#"));
}

// Writes to the connection directly, as the upgrade hook is given no response object. A failed
// write is ignored because the connection is being given up anyway.
void Refuse(net::TcpConn& conn) {
  http::Response res{bhttp::status::forbidden, 11};
  res.set(bhttp::field::connection, "close");
  (void)http::WriteResponse(conn, res);
}

}  // namespace

HttpApi::HttpApi(HttpApiParts parts, config::Reader* cfg)
    : parts_(std::move(parts)), cfg_(cfg), json_(parts_.rpc) {
  guarded_ = CorsMiddleware([this](http::Response& res, const http::Request& req,
                                   const http::RequestInfo& info) { Route(res, req, info); });
  server_ = std::make_unique<http::Server>(
      [this](http::Response& res, const http::Request& req, const http::RequestInfo& info) {
        ServeHTTP(res, req, info);
      });
  server_->SetUpgradeHandler([this](http::Upgrade& up) { return ServeWebSocket(up); });
}

HttpApi::~HttpApi() {
  // Stop has to come first: it makes Serve return, and Wait would otherwise block on the serving
  // task.
  server_->Stop();
  tasks_.Wait();
}

void HttpApi::ServeHTTP(http::Response& res, const http::Request& req,
                        const http::RequestInfo& info) {
  guarded_(res, req, info);
}

void HttpApi::ServeAddress(http::Response& res) {
  res.result(bhttp::status::ok);
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.body() = parts_.wallet->GetAddressStr();
}

void HttpApi::Route(http::Response& res, const http::Request& req, const http::RequestInfo& info) {
  const std::string_view path = PathOf(req);
  if (path == "/") {
    ServeAddress(res);
  } else if (path.starts_with("/stream/")) {
    if (!parts_.hls) return http::NotFound(res);
    parts_.hls->ServeHTTP(res, req, info);
  } else if (path == "/api/logs") {
    HandleLogs(res, req, info);
  } else if (path == "/api/status") {
    HandleStatus(res, req, info);
  } else if (path == "/rpc") {
    json_.ServeHTTP(res, req, info.remote_address);
  } else if (path == "/ws") {
    // Reached only by a request that asked for no upgrade.
    res.result(bhttp::status::bad_request);
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = "Bad Request";
  } else if (path.starts_with("/ui/")) {
    ServeUi(res, req, info);
  } else {
    http::NotFound(res);
  }
}

bool HttpApi::ServeWebSocket(http::Upgrade& up) {
  // False leaves the request to the ordinary handlers.
  if (PathOf(up.req) != "/ws") return false;
  std::string origin(up.req[bhttp::field::origin]);
  // Upgrades do not pass through the guard, so the peer address is checked here again. A missing
  // Origin is refused as well.
  if (!net::IsLoopbackAddress(up.info.remote_address) || origin.empty() ||
      !http::IsLoopbackOrigin(origin)) {
    Refuse(up.conn);
    return true;
  }
  auto ws = http::AcceptWebSocket(up);
  // Still true after a failed handshake, since the connection has already been used for it.
  if (!ws) return true;
  netrpc::CallContext ctx =
      netrpc::WithPeerInfo(netrpc::CallContext(), netrpc::PeerInfo{up.info.remote_address, origin});
  auto codec = NewServerCodecContext(ctx, *ws, parts_.rpc);
  parts_.rpc->ServeCodec(*codec);
  return true;
}

Status HttpApi::Listen() {
  // Makes Start's own call do nothing when the caller has already bound the address.
  if (listener_) return {};
  auto ep = media::ParseListenAddress(cfg_->GetString("http.listen_address"));
  if (!ep) return Fail(ep.error());
  auto l = net::TcpListener::Listen(*ep);
  if (!l) return Fail(l.error());
  port_ = (*l)->addr().port;
  listener_ = std::move(*l);
  return {};
}

void HttpApi::Start() {
  const std::string address = cfg_->GetString("http.listen_address");
  Log().Infof("HTTP Server listening on http://{}", address);
  {
    std::lock_guard lock(common::G());
    common::G().Status.Watch.Enabled = true;
    common::G().Status.Watch.ListeningAddress = "http://" + address;
  }
  if (auto st = Listen(); !st) Log().Fatal(st.error().message());
  auto started = tasks_.Go([this] {
    Status st = server_->Serve(std::move(listener_));
    // kErrServerClosed is the ordinary result of Stop and must not end the process; other errors
    // do.
    if (!st && !st.error().Is(http::kErrServerClosed)) Log().Fatal(st.error().message());
  });
  if (!started) Log().Fatal(started.error().message());
}

}  // namespace corvex::relay::web
