/*
 * Puts an HTTP server in front of a JSON-RPC server and runs it until a context ends. A plain
 * request passes Route, the CORS wrapper, the timeout and the JSON handler; a websocket upgrade
 * goes to ServeWebSocket instead. Both kinds hand their calls to RunCall, which picks a work queue
 * by the caller's address and may refuse. Start launches MainLoop, which launches Serve: the first
 * waits for the context, the second listens, starts the queues and accepts. ctx_ must be set
 * before either task runs, since websocket calls derive their context from it.
 */
#include "chain/rpc/shell/shell.h"

#include <algorithm>
#include <utility>

#include "chain/rpc/jsonrpc2/server_codec.h"
#include "chain/rpc/shell/cors.h"
#include "platform/http/url.h"
#include "platform/http/websocket_server.h"
#include "platform/net/host_port.h"
#include "platform/net/loopback.h"
#include "platform/rpc/peer_info.h"

namespace corvex::rpc::shell {

namespace bhttp = boost::beast::http;

namespace {

// Without a '?', find gives npos and substr keeps the whole target; "/rpc?x=1" becomes "/rpc".
std::string PathOf(boost::beast::string_view target) {
  std::string_view t(target.data(), target.size());
  return std::string(t.substr(0, t.find('?')));
}

http::ServerOptions ServerOptionsFrom(config::Reader& cfg) {
  http::ServerOptions o;
  int64_t cap = cfg.GetInt("rpc.maxConnections");
  // A negative setting becomes 0 here; cast directly to size_t it would turn into a huge cap.
  o.max_connections = cap > 0 ? static_cast<size_t>(cap) : 0;
  // With a cap of 200, one address may hold 200 / 8 = 25 connections and 200 / 4 = 50 stay for
  // loopback. With a cap of 1 both divisions give 0, and the max still leaves each address one.
  o.max_per_address = std::max<size_t>(1, o.max_connections / kPerAddressShare);
  o.loopback_reserve = o.max_connections / kLoopbackShare;
  o.remote_body_limit = kRemoteBodyLimit;
  o.header_timeout = kHeaderTimeout;
  o.read_timeout = kReadTimeout;
  o.idle_timeout = kIdleTimeout;
  o.write_timeout = kWriteTimeout;
  return o;
}

}  // namespace

// The handlers keep a pointer to this shell, so it must stay where it was built; the deleted copy
// operations see to that.
RpcServerShell::RpcServerShell(netrpc::Server* server, config::Reader* cfg, ShellOptions options)
    : rpc_(server),
      cfg_(cfg),
      log_(log::GetLoggerForModule("rpc")),
      json_(server),
      timeout_(
          [this](http::Response& res, const http::Request& req, const http::RequestInfo& info,
                 const sync::Context& ctx) { json_.ServeHTTP(res, req, info.remote_address, ctx); },
          [this](const http::RequestInfo& info, std::function<void()> task) {
            return RunCall(info.remote_address, std::move(task));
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
  // Empty when Start was never called.
  if (cancel_) cancel_();
  timeout_.Stop();
  http_->Stop();
  // MainLoop and Serve are joined before the queues stop, because Serve is what starts them. Both
  // queues are then told to stop before either is waited for.
  tasks_.Wait();
  local_calls_.Stop();
  remote_calls_.Stop();
  local_calls_.Wait();
  remote_calls_.Wait();
}

bool RpcServerShell::RunCall(std::string_view remote_address, std::function<void()> call) {
  if (net::IsLoopbackAddress(remote_address)) return local_calls_.TrySubmit(std::move(call));
  auto host = net::SplitHostPortText(remote_address);
  std::string ip = host ? host->first : std::string(remote_address);
  {
    // The lock has to end with this block: ~Counted takes calls_mu_ again, and the mutex is not
    // recursive.
    std::lock_guard<std::mutex> lock(calls_mu_);
    auto it = calls_by_address_.try_emplace(ip, 0).first;
    // A fifth call finds the count at 4 and is refused. The entry is then at least 4, so a refusal
    // leaves no zero count in the map.
    if (it->second >= kRemoteCallsPerAddress) return false;
    it->second++;
  }
  // Holds the address's count until the call is gone, run or dropped unrun.
  struct Counted {
    RpcServerShell* shell;
    std::string ip;
    ~Counted() {
      std::lock_guard<std::mutex> lock(shell->calls_mu_);
      auto it = shell->calls_by_address_.find(ip);
      if (it != shell->calls_by_address_.end() && --it->second == 0) {
        shell->calls_by_address_.erase(it);
      }
    }
  };
  // Shared because std::function needs a copyable callable; the count drops once, when the last
  // copy goes. If TrySubmit refuses, that happens as this method returns.
  std::shared_ptr<Counted> counted(new Counted{this, std::move(ip)});
  return remote_calls_.TrySubmit([call = std::move(call), counted] { call(); });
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

// False means the path is not ours; true means the upgrade was dealt with, whether served, refused
// or failed in the handshake.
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
  // The calls of the connection end with the shell.
  netrpc::CallContext ctx = netrpc::WithPeerInfo(netrpc::CallContext(ctx_),
                                                 netrpc::PeerInfo{up.info.remote_address, origin});
  // The codec and the socket live in this frame, so nothing may use them once ServeCodec has
  // returned.
  jsonrpc2::ServerCodec codec(*ws, rpc_, ctx);
  rpc_->ServeCodec(codec, [this, remote = up.info.remote_address](std::function<void()> call) {
    return RunCall(remote, std::move(call));
  });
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
    // "80x" stops after two of three characters and is refused, as is 70000. Text without a number
    // makes stoul throw, so every bad port ends in the same failure.
    if (used != port_text.size() || p > 65535) throw std::invalid_argument("port");
    port = static_cast<uint16_t>(p);
  } catch (const std::exception&) {
    return Fail("listen tcp: address " + address + ":" + port_text + ": invalid port");
  }
  auto l = net::TcpListener::Listen({address, port});
  if (!l) return Fail(l.error());
  // Taken from the bound socket, so a configured port of 0 shows up here as the port the system
  // chose.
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
  // Counted before the task exists, so that a Wait right after Start blocks instead of finding
  // nothing to wait for.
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
  // Set before wg_.Done, so whoever returns from Wait already sees stopped() as true.
  stopped_ = true;
  // The context has ended: the listener and the idle connections close now, and the
  // requests still running are not waited for; the calls they wait on end.
  http_->Shutdown();
  timeout_.Stop();
  wg_.Done();
}

void RpcServerShell::Serve() {
  if (auto st = Listen(); !st) {
    log_.Fatal("Failed to create listener", {{"error", st.error().message()}});
  }
  // The workers start before the first connection is accepted, so that no call arrives at a queue
  // that has not been started.
  for (auto* queue : {&local_calls_, &remote_calls_}) {
    if (auto st = queue->Start(); !st) {
      log_.Fatal("Failed to start RPC workers", {{"error", st.error().message()}});
    }
  }
  log_.Info("RPC server started", {{"address", listen_address_}, {"port", listen_port_}});
  auto st = http_->Serve(std::move(listener_));
  log_.Info(st ? std::string("http: Server closed") : st.error().message());
}

}  // namespace corvex::rpc::shell
