// HttpApi: the relay node's one local HTTP endpoint (`http.listen_address`, by default
// 127.0.0.1:7935), behind the loopback guard of guard.h:
//
//   "/"            exact   the wallet's address text (the stream ID), no line end
//   "/stream/"     prefix  the media server's HLS routes
//   "/api/logs"    exact   the log ring (log_status.h)
//   "/api/status"  exact   the node status (log_status.h)
//   "/rpc"         exact   JSON-RPC 2.0 over HTTP POST on the given server (405 to other
//                          methods, 415 to other media types, 204 for notifications only)
//   "/ws"          exact   JSON-RPC 2.0 over a websocket (version 13) on the same server,
//                          one stream per connection until it closes; the handshake is
//                          refused with 403 unless its "Origin" names localhost, 127.0.0.1
//                          or [::1] (guard.h), so no other web page can reach the wallet
//   "/ui/"         prefix  the embedded web page (ui_files.h)
//   other                  404 "404 page not found"
// Paths are the request target up to "?" or "#". Every JSON-RPC call sees the caller's
// netrpc::PeerInfo (peer address and "Origin"), which the wallet methods check. The
// server sets no connection cap and no request time limit.
//
//   HttpApi api({.wallet = &w, .hls = ms->HandleHLSPlay(), .rpc = &rpc});
//   api.Start();   // listens, records the address in G's status, serves in the background
//
// Start logs "HTTP Server listening on http://<address>" on the "API" logger, sets the
// status's Watch record (Enabled, "http://" and the address) under G's lock, and serves
// on a task of its own. A listener that fails, at start (the address is taken) or later,
// is logged at fatal level on the "API" logger, which ends the process with status 1.
//
// Thread contract: Start once, from one thread; ServeHTTP and ServeWebSocket from any
// number of threads. The parts and the configuration must outlive the object. The
// program never stops the server; the destructor (for tests) closes every connection
// and joins every thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "chain/rpc/jsonrpc2/http_handler.h"
#include "chain/wallet/wallet.h"
#include "platform/config/reader.h"
#include "platform/error/error.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/net/tcp.h"
#include "platform/rpc/server.h"
#include "platform/sync/task_group.h"

namespace corvex::relay::web {

struct HttpApiParts {
  wallet::Wallet* wallet = nullptr;   // "/"
  std::shared_ptr<http::Router> hls;  // "/stream/"; null: 404
  netrpc::Server* rpc = nullptr;      // "/rpc" and "/ws"
};

class HttpApi {
 public:
  explicit HttpApi(HttpApiParts parts, config::Reader* cfg = &config::Global());
  ~HttpApi();
  HttpApi(const HttpApi&) = delete;
  HttpApi& operator=(const HttpApi&) = delete;

  void Start();
  // Takes the listen address now, so that the caller may handle a failure itself; Start
  // then serves on it.
  Status Listen();
  // The bound port once listening; 0 before.
  uint16_t port() const { return port_.load(); }

  // The guarded routes as one handler (without the websocket, which needs the connection).
  void ServeHTTP(http::Response& res, const http::Request& req, const http::RequestInfo& info);
  // The upgrade hook: takes a websocket handshake on "/ws", leaves any other request.
  bool ServeWebSocket(http::Upgrade& up);

 private:
  void Route(http::Response& res, const http::Request& req, const http::RequestInfo& info);
  void ServeAddress(http::Response& res);

  const HttpApiParts parts_;
  config::Reader* const cfg_;
  rpc::jsonrpc2::HttpHandler json_;
  http::Handler guarded_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<net::TcpListener> listener_;
  std::atomic<uint16_t> port_{0};
  sync::TaskGroup tasks_;  // last: joined first
};

}  // namespace corvex::relay::web
