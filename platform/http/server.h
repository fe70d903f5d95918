// Server: an HTTP/1.1 server that calls one http::Handler for every request.
//
// Each accepted connection is served on a thread of its own over the blocking socket
// layer, one request after another while the client keeps the connection alive. Beast
// parses and writes the messages.
//
//   http::Server server(handler, {.max_connections = 200});
//   auto listener = net::TcpListener::Listen({"127.0.0.1", 0});
//   tasks.Go([&] { server.Serve(std::move(*listener)); });   // until Shutdown or Stop
//   ...
//   server.Shutdown();   // refuses new connections, closes the idle ones, returns at once
//   server.Stop();       // also closes the busy ones and joins every thread
//
// Past `max_connections` open connections the server accepts no further connection until
// an open one closes: the new client waits in the listen queue. Keep-alive and upgraded
// connections count for as long as they stay open.
//
// Callers that are not on loopback may also be held to a share of the cap: with
// `max_per_address` set, one such address holds at most that many connections at once,
// and with `loopback_reserve` set, all of them together at most max_connections less the
// reserve, so that a local caller (a launcher, a query command) always finds room however
// many strangers connect. A connection past its share is closed as soon as it is accepted
// (refused_connections counts it); it never waits in the queue, where it would hold up the
// local callers behind it.
//
// Answers of the server itself: a request it cannot parse gets 400, a header block past
// `header_limit` 431, a body past `body_limit` (`remote_body_limit` for a caller that is
// not on loopback) 413, each with "Connection: close". The bodies held at once, read or
// still being served, share `bodies_limit`: the first kBodyBytesUncounted bytes of each body
// are its own, and past them a body is read only while the others leave it room (a body
// with none beside it may grow to its own limit); the one that finds no room gets 503 and
// "Connection: close", so that callers sending large bodies side by side cannot make the
// server hold many limits' worth of memory at once. A
// handler that throws gets no answer: the connection is closed. "Expect: 100-continue"
// is answered before the body is read.
//
// A request that asks for a websocket upgrade goes to the upgrade hook first, when one is
// set (SetUpgradeHandler); the hook takes the connection or leaves the request to the
// handler.
//
// Thread contract: Serve runs on one thread; Shutdown, Stop and the accessors may be
// called from any thread. The handler and the hook are called from many threads at once.
// Set the hook before Serve. The destructor stops the server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/error/error.h"
#include "platform/http/handler.h"
#include "platform/net/tcp.h"
#include "platform/sync/task_group.h"

namespace corvex::http {

// What Serve returns once the server was shut down or stopped.
extern const Error kErrServerClosed;  // "http: Server closed"

// The bytes of each request body that do not count against ServerOptions::bodies_limit,
// so that the small bodies of ordinary calls are read however many large ones are held.
inline constexpr size_t kBodyBytesUncounted = size_t{64} << 10;

struct ServerOptions {
  size_t max_connections = 0;     // open connections at once; 0: no cap
  size_t header_limit = 1 << 20;  // bytes of a request's start line and headers
  size_t body_limit = size_t{64} << 20;
  // The body limit for a caller that is not on loopback; 0: body_limit.
  size_t remote_body_limit = 0;
  // Bytes of request bodies past each one's first kBodyBytesUncounted, all connections
  // together; 0: no limit.
  size_t bodies_limit = size_t{32} << 20;
  // Connections one address that is not loopback may hold at once; 0: no share.
  size_t max_per_address = 0;
  // Slots of max_connections that only loopback callers may take; 0: none.
  size_t loopback_reserve = 0;
  // Time allowed for a request's start line and headers once its first byte has come;
  // zero: none of its own (read_timeout still holds).
  std::chrono::seconds header_timeout{0};
  // Time allowed for reading one whole request, headers and body, once its first byte has
  // come; zero: none.
  std::chrono::seconds read_timeout{0};
  // Time a keep-alive connection may wait for its next request; zero: no limit.
  std::chrono::seconds idle_timeout{0};
  // Time allowed for writing one answer; zero: none.
  std::chrono::seconds write_timeout{0};
};

// A request that asks to switch protocols, with the connection it came on. The
// connection stays the server's: it is closed when the hook returns, and Stop closes it
// while the hook runs (so a hook blocked reading it returns).
struct Upgrade {
  const Request& req;
  const RequestInfo& info;
  net::TcpConn& conn;
  std::string buffered;  // bytes the server read past the request, the new protocol's first
};

// Returns true when it took the connection (which then ends when the hook returns),
// false to leave the request to the handler.
using UpgradeHandler = std::function<bool(Upgrade& up)>;

// Writes `res` on `conn`, its Content-Length set from the body. For hooks that refuse
// an upgrade.
Status WriteResponse(net::TcpConn& conn, Response& res);

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void SetUpgradeHandler(UpgradeHandler hook);

  // Accepts and serves connections until Shutdown or Stop, then closes the listener and
  // returns kErrServerClosed. Also returns at once with it when called after either.
  // A failure of the listener itself ends serving with that failure.
  Status Serve(std::unique_ptr<net::TcpListener> listener);

  // Stops accepting (the listener is closed, so new connections are refused) and closes
  // every connection that is waiting for its next request. Connections busy with a
  // request finish it and then close. Returns at once.
  void Shutdown();
  // Shutdown, then closes every connection and waits for every thread of the server.
  void Stop();

  // Connections open now.
  size_t open_connections() const;
  // Connections closed at once because their caller had used up its share.
  uint64_t refused_connections() const { return refused_.load(); }
  // Body bytes held now that count against bodies_limit.
  size_t body_bytes_held() const;

 private:
  struct Conn;
  class BodyShare;

  // Whether a caller at `ip` may open one more connection; counts it when it may.
  // Called with mu_ held.
  bool Admit(const std::string& ip, bool loopback);
  void ServeConn(std::shared_ptr<Conn> c);
  void Forget(uint64_t id);
  bool closed() const { return closed_.load(); }

  const Handler handler_;
  const ServerOptions options_;
  UpgradeHandler upgrade_;

  mutable std::mutex mu_;
  net::TcpListener* listener_ = nullptr;  // while Serve runs
  std::map<uint64_t, std::shared_ptr<Conn>> conns_;
  // Open connections of callers that are not on loopback: by address, and in all.
  std::map<std::string, size_t, std::less<>> per_address_;
  size_t remote_open_ = 0;
  size_t body_bytes_held_ = 0;  // counted against bodies_limit, with mu_ held
  uint64_t next_id_ = 0;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> refused_{0};
  sync::TaskGroup tasks_;
};

}  // namespace corvex::http
