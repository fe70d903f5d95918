// CappedListener: a TCP listener that keeps at most `maxConnections` accepted
// connections open at once. Accept waits while that many are open; a slot frees when an
// accepted connection is first closed (by Close, a cancel or its destruction).
//
// Thread safety: one thread accepts; Close and open() may be called from any thread. The
// connections it hands out may outlive it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/error/error.h"
#include "platform/net/tcp.h"
#include "platform/sync/context.h"

namespace corvex::p2p::messenger {

class CappedListener {
 public:
  CappedListener(std::unique_ptr<net::TcpListener> inner, size_t maxConnections);
  ~CappedListener();
  CappedListener(const CappedListener&) = delete;
  CappedListener& operator=(const CappedListener&) = delete;

  // The next connection, once a slot is free. Fails with net::kErrClosed after Close and
  // with ctx's error once ctx is cancelled; other failures are the socket's own.
  Expected<std::unique_ptr<net::TcpConn>> Accept(const sync::Context& ctx);
  void Close();
  const net::Endpoint& addr() const { return inner_->addr(); }
  // Accepted connections still open.
  size_t open() const;

 private:
  // Shared with the accepted connections' close hooks, which may run after the listener
  // has gone.
  struct Slots {
    std::mutex mu;
    std::condition_variable cv;
    size_t open = 0;
    bool closed = false;
  };

  std::unique_ptr<net::TcpListener> inner_;
  const size_t max_;
  std::shared_ptr<Slots> slots_ = std::make_shared<Slots>();
};

}  // namespace corvex::p2p::messenger
