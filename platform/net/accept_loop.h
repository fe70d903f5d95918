// AcceptLoop: the one loop that takes connections off a TcpListener for a server.
//
//   net::AcceptLoop(*listener, ctx, [&](std::unique_ptr<net::TcpConn> c) {
//     tasks.Go(...serve c...);
//   }, {.max_connections = 200, .on_error = [](const Error& e) { log(e); }});
//
// It ends, with ok, when ctx is cancelled or the listener is closed. Any other failure of
// an accept leaves the listener usable (the descriptor table is full, buffers ran out, a
// client reset before it was taken): the loop tells on_error, pauses, and tries again,
// the pause doubling from first_backoff to max_backoff and starting over after the next
// connection. So a server neither gives up at the first such failure nor spins while it
// lasts.
//
// With max_connections set, at most that many of the connections handed to `serve` are
// open at once: at the cap the loop takes no new one (the client waits in the listen
// queue) until one of them is first closed (Close, a cancel watch or its destruction).
// The loop counts them by the connection's close hook (TcpConn::SetOnClose), which
// `serve` must leave alone.
//
// Thread safety: runs on the calling thread; `serve` and on_error are called there. The
// connections may outlive the loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "platform/error/error.h"
#include "platform/net/tcp.h"
#include "platform/sync/context.h"

namespace corvex::net {

struct AcceptOptions {
  size_t max_connections = 0;  // 0: no cap
  std::chrono::milliseconds first_backoff{5};
  std::chrono::milliseconds max_backoff{1000};
  std::function<void(const Error&)> on_error;  // null: failures are not told
};

Status AcceptLoop(TcpListener& listener, const sync::Context& ctx,
                  const std::function<void(std::unique_ptr<TcpConn>)>& serve,
                  const AcceptOptions& options = {});

}  // namespace corvex::net
