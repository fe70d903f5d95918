// RpcServerShell: puts a program's JSON-RPC services on the network.
//
//   "/"     any method: 200 with kUpText
//   "/rpc"  the CORS wrapper (cors.h), then the request timeout (timeout_handler.h) of
//           rpc.timeoutSecs, then the JSON-RPC 2.0 HTTP handler on the given server
//   "/ws"   a websocket: one JSON-RPC stream per connection on the same server. The
//           handshake is refused with 403 unless its Origin is a URL whose host is
//           loopback (a missing or foreign Origin alike)
//   other   404
// Paths match exactly ("/rpc/" is not "/rpc"); a query string is not part of the path.
//
// The listener takes rpc.address ":" rpc.port and holds at most rpc.maxConnections
// connections open; a further client waits until one closes. The port may be reachable
// beyond this machine, so a caller that is not on loopback is held to a share: one
// address at most rpc.maxConnections / kPerAddressShare connections (at least one), all
// such callers together at most the cap less rpc.maxConnections / kLoopbackShare, which
// stay for local callers (the launcher, the query commands); a connection past its share
// is closed at once. Such a caller's request body is limited to kRemoteBodyLimit bytes
// (64 MiB for a local one). Each request's headers must arrive within kHeaderTimeout of
// its first byte and the whole request within kReadTimeout; a connection waits at most
// kIdleTimeout for its next request, and an answer is written within kWriteTimeout.
// Every call sees the caller's netrpc::PeerInfo and a context that ends with the
// request's deadline (a websocket's calls: with the shell). The calls in progress run on
// two work queues, one for local callers and one for the others, so that callers beyond
// this machine cannot take the threads local ones need, and one such address has at most
// kRemoteCallsPerAddress calls in progress (running or waiting), so that it cannot take all
// the others'. A call past these bounds is refused: an HTTP request is answered with 503
// and kTimeoutBody, a websocket call with the error netrpc::kErrBusy.
//
//   netrpc::Server rpc;  rpc.Register("ombrel", service.Methods());
//   shell::RpcServerShell shell(&rpc);
//   shell.Start(ctx);          // serves until ctx ends
//   shell.Wait();              // the main loop has shut the server down
//
// Start listens (unless Listen was called first) and logs "RPC server started"; a listen
// failure is logged at fatal level, "Failed to create listener", and ends the process, as
// does a failure to start the queues' workers ("Failed to start RPC workers"). When the
// context ends, the shell stops accepting, closes idle connections at once without waiting
// for requests in progress, sets stopped() and releases Wait.
//
// Thread contract: Start once; Wait, stopped and port from any thread. The netrpc::Server
// and the configuration must outlive the shell; the destructor closes every connection
// and joins every thread of the shell.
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
#include <string_view>

#include "chain/log/logger.h"
#include "chain/rpc/jsonrpc2/http_handler.h"
#include "chain/rpc/shell/timeout_handler.h"
#include "platform/config/reader.h"
#include "platform/http/server.h"
#include "platform/net/tcp.h"
#include "platform/rpc/server.h"
#include "platform/sync/context.h"
#include "platform/sync/task_group.h"
#include "platform/sync/waitgroup.h"
#include "platform/sync/work_queue.h"

namespace corvex::rpc::shell {

// The answer of "/", without a line end.
inline constexpr std::string_view kUpText = "Corvex Nimbar Node is up and running!";

// The shares of rpc.maxConnections (as divisors) and the limits above.
inline constexpr size_t kPerAddressShare = 8;
inline constexpr size_t kLoopbackShare = 4;
// Far above any wallet call or honest batch, whose records are a few hundred bytes each.
inline constexpr size_t kRemoteBodyLimit = size_t{1} << 20;
inline constexpr std::chrono::seconds kHeaderTimeout{10};
inline constexpr std::chrono::seconds kReadTimeout{30};
inline constexpr std::chrono::seconds kIdleTimeout{60};
inline constexpr std::chrono::seconds kWriteTimeout{30};
// A queue of the calls in progress: its workers, and the calls that may wait for one.
struct CallQueueSize {
  size_t workers;
  size_t backlog;
};
inline constexpr CallQueueSize kLocalCalls{8, 32};
inline constexpr CallQueueSize kRemoteCalls{16, 32};
inline constexpr size_t kRemoteCallsPerAddress = 4;

struct ShellOptions {
  // Only the chain node logs a failing handler's exception; the other programs pass it on.
  bool log_panics = true;
};

class RpcServerShell {
 public:
  // Reads rpc.timeoutSecs and rpc.maxConnections now, rpc.address and rpc.port when it
  // listens (on the caller's thread when Listen comes first: the shell's own threads
  // then read no setting, and so no environment variable).
  explicit RpcServerShell(netrpc::Server* server, config::Reader* cfg = &config::Global(),
                          ShellOptions options = {});
  ~RpcServerShell();
  RpcServerShell(const RpcServerShell&) = delete;
  RpcServerShell& operator=(const RpcServerShell&) = delete;

  // Takes the listen address now, so that a failure is the caller's to handle.
  Status Listen();
  // Derives the shell's context from `parent` and runs the main loop in a task.
  void Start(const sync::Context& parent);
  // Blocks until the main loop has ended (after the context ended).
  void Wait() { wg_.Wait(); }
  bool stopped() const { return stopped_.load(); }
  // The bound port, once listening; 0 before.
  uint16_t port() const { return port_.load(); }

  const log::Entry& logger() const { return log_; }

  // The routes as one handler (without "/ws", which needs the connection).
  void Route(http::Response& res, const http::Request& req, const http::RequestInfo& info);

 private:
  void MainLoop();
  void Serve();
  bool ServeWebSocket(http::Upgrade& up);
  // Puts a call of the caller at `remote_address` on its queue; false when refused.
  bool RunCall(std::string_view remote_address, std::function<void()> call);

  netrpc::Server* const rpc_;
  config::Reader* const cfg_;
  const log::Entry log_;
  // The calls in progress of each address beyond loopback that has any.
  std::mutex calls_mu_;
  std::map<std::string, size_t, std::less<>> calls_by_address_;
  // Before the handlers whose tasks they run; the destructor ends them first.
  sync::WorkQueue local_calls_{kLocalCalls.workers, kLocalCalls.backlog};
  sync::WorkQueue remote_calls_{kRemoteCalls.workers, kRemoteCalls.backlog};
  jsonrpc2::HttpHandler json_;
  TimeoutHandler timeout_;
  http::Handler rpc_route_;
  std::unique_ptr<http::Server> http_;
  std::unique_ptr<net::TcpListener> listener_;
  std::atomic<uint16_t> port_{0};
  // rpc.address and rpc.port as read when listening, for the start line.
  std::string listen_address_, listen_port_;

  sync::WaitGroup wg_;
  sync::Context ctx_;
  sync::CancelFunc cancel_;
  std::atomic<bool> stopped_{false};
  sync::TaskGroup tasks_;  // last: joined first
};

}  // namespace corvex::rpc::shell
