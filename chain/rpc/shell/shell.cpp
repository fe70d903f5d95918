#include "chain/rpc/shell/shell.h"

#include <utility>

#include "chain/rpc/jsonrpc2/server_codec.h"
#include "chain/rpc/shell/cors.h"
#include "platform/http/url.h"
#include "platform/http/websocket_server.h"
#include "platform/rpc/peer_info.h"

namespace corvex::rpc::shell {

namespace bhttp = boost::beast::http;

namespace {

std::string PathOf(boost::beast::string_view target) {
  std::string_view t(target.data(), target.size());
  return std::string(t.substr(0, t.find('?')));
}

http::ServerOptions ServerOptionsFrom(config::Reader& cfg) {
  http::ServerOptions o;
  int64_t cap = cfg.GetInt("rpc.maxConnections");
  o.max_connections = cap > 0 ? static_cast<size_t>(cap) : 0;
  return o;
}

}  // namespace

RpcServerShell::RpcServerShell(netrpc::Server* server, config::Reader* cfg, ShellOptions options)
    : rpc_(server),
      cfg_(cfg),
      log_(log::GetLoggerForModule("rpc")),
      json_(server),
      timeout_(
          [this](http::Response& res, const http::Request& req, const http::RequestInfo& info) {
            json_.ServeHTTP(res, req, info.remote_address);
          },
          std::chrono::seconds(cfg->GetInt("rpc.timeoutSecs")), log_, "", options.log_panics),
      rpc_route_(CorsMiddleware(
          [this](http::Response& res, const http::Request& req, const http::RequestInfo& info) {
            timeout_.ServeHTTP(res, req, info);
          })) {
  http_ = std::make_unique<http::Server>(
      [this](http::Response& res, const http::Request& req, const http::RequestInfo& info) {
        Route(res, req, info);
      },
      ServerOptionsFrom(*cfg));
  http_->SetUpgradeHandler([this](http::Upgrade& up) { return ServeWebSocket(up); });
}

RpcServerShell::~RpcServerShell() {
  if (cancel_) cancel_();
  timeout_.Stop();
  http_->Stop();
  tasks_.Wait();
}

void RpcServerShell::Route(http::Response& res, const http::Request& req,
                           const http::RequestInfo& info) {
  auto path = PathOf(req.target());
  if (path == "/") {
    res.result(bhttp::status::ok);
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(kUpText);
  } else if (path == "/rpc") {
    rpc_route_(res, req, info);
  } else if (path == "/ws") {
    // Reached only by a request that asked for no upgrade.
    res.result(bhttp::status::bad_request);
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = "Bad Request";
  } else {
    res.result(bhttp::status::not_found);
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = "404 page not found\n";
  }
}

bool RpcServerShell::ServeWebSocket(http::Upgrade& up) {
  if (PathOf(up.req.target()) != "/ws") return false;
  std::string origin(up.req[bhttp::field::origin]);
  if (origin.empty() || !http::IsLoopbackOrigin(origin)) {
    http::Response res{bhttp::status::forbidden, 11};
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.set(bhttp::field::connection, "close");
    res.body() = "Forbidden\n";
    (void)http::WriteResponse(up.conn, res);
    return true;
  }
  auto ws = http::AcceptWebSocket(up);
  if (!ws) return true;
  netrpc::CallContext ctx =
      netrpc::WithPeerInfo(netrpc::CallContext(), netrpc::PeerInfo{up.info.remote_address, origin});
  jsonrpc2::ServerCodec codec(*ws, rpc_, ctx);
  rpc_->ServeCodec(codec);
  return true;
}

Status RpcServerShell::Listen() {
  if (listener_) return {};
  std::string address = cfg_->GetString("rpc.address");
  std::string port_text = cfg_->GetString("rpc.port");
  uint16_t port = 0;
  try {
    size_t used = 0;
    unsigned long p = std::stoul(port_text, &used);
    if (used != port_text.size() || p > 65535) throw std::invalid_argument("port");
    port = static_cast<uint16_t>(p);
  } catch (const std::exception&) {
    return Fail("listen tcp: address " + address + ":" + port_text + ": invalid port");
  }
  auto l = net::TcpListener::Listen({address, port});
  if (!l) return Fail(l.error());
  port_ = (*l)->addr().port;
  listener_ = std::move(*l);
  listen_address_ = std::move(address);
  listen_port_ = std::move(port_text);
  return {};
}

void RpcServerShell::Start(const sync::Context& parent) {
  auto [ctx, cancel] = sync::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  wg_.Add(1);
  // Its threads are the server's start: without them the program cannot start either.
  if (auto st = tasks_.Go([this] { MainLoop(); }); !st) {
    log_.Fatal("Failed to start RPC server", {{"error", st.error().message()}});
  }
}

void RpcServerShell::MainLoop() {
  if (auto st = tasks_.Go([this] { Serve(); }); !st) {
    log_.Fatal("Failed to start RPC server", {{"error", st.error().message()}});
  }
  ctx_.Wait();
  stopped_ = true;
  // The context has ended: the listener and the idle connections close now, and the
  // requests still running are not waited for.
  http_->Shutdown();
  wg_.Done();
}

void RpcServerShell::Serve() {
  if (auto st = Listen(); !st) {
    log_.Fatal("Failed to create listener", {{"error", st.error().message()}});
  }
  log_.Info("RPC server started", {{"address", listen_address_}, {"port", listen_port_}});
  auto st = http_->Serve(std::move(listener_));
  log_.Info(st ? std::string("http: Server closed") : st.error().message());
}

}  // namespace corvex::rpc::shell
