// TCP on blocking POSIX sockets: a connection, a listener and a dial with a timeout. The
// one socket layer of the suite; everything that speaks TCP stands on it.
//
// A connection has a read and a write deadline: a blocked Read (Write) that passes its
// deadline fails with kErrTimeout, and the deadline may be set, moved or cleared while a
// call is blocked (it is seen within a second). Close, from any thread, ends both
// directions: blocked calls return, and every later call fails with kErrClosed. A
// connection tied to a sync::Context with CloseOnCancel is closed when that context is
// cancelled, which is how a cancel ends a blocking read.
//
// Writes never raise SIGPIPE: a write to a peer that has gone fails with an error.
//
// Thread safety: one reader and one writer may use a TcpConn at once; Close, CloseWrite,
// the deadline setters and CloseOnCancel may be called from any thread. TcpListener:
// one thread accepts; Close may be called from any thread.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/net/byte_stream.h"
#include "platform/net/connection.h"
#include "platform/net/endpoint.h"
#include "platform/net/errors.h"
#include "platform/net/resolve.h"
#include "platform/net/traffic.h"
#include "platform/sync/context.h"

namespace corvex::net {

// A callback registered on a Context, removed when the watch goes. Move-only.
class CancelWatch {
 public:
  CancelWatch() = default;
  CancelWatch(sync::Context ctx, sync::Context::CallbackId id) : ctx_(std::move(ctx)), id_(id) {}
  ~CancelWatch() { Release(); }
  CancelWatch(CancelWatch&& o) noexcept : ctx_(std::move(o.ctx_)), id_(std::exchange(o.id_, 0)) {}
  CancelWatch& operator=(CancelWatch&& o) noexcept {
    if (this != &o) {
      Release();
      ctx_ = std::move(o.ctx_);
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;
  // Forgets the callback now; it will not run after this returns unless it already began.
  void Release() {
    if (id_) ctx_.RemoveOnCancel(id_);
    id_ = 0;
  }

 private:
  sync::Context ctx_;
  sync::Context::CallbackId id_ = 0;
};

class TcpConn : public Connection {
 public:
  // Takes ownership of a connected socket.
  explicit TcpConn(int fd);
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  Expected<size_t> Read(std::span<uint8_t> out) override;
  Status Write(std::span<const uint8_t> data) override;
  using ByteStream::Write;
  // Writes the concatenation of `parts`, all of it or fails, with as few system calls as
  // the socket takes (one, while its buffer has room).
  Status WriteGathered(std::span<const std::span<const uint8_t>> parts);
  void Close() override;
  // Half-close: the peer reads the end of our output; reading goes on.
  Status CloseWrite();
  // Runs fn once when the connection is first closed (by Close, a cancel watch or the
  // destructor), on the closing thread without the connection's lock held; at once when
  // it already is. For owners that count open connections.
  void SetOnClose(std::function<void()> fn);

  // nullopt clears a deadline.
  void SetDeadline(std::optional<Clock::time_point> t) override;
  void SetReadDeadline(std::optional<Clock::time_point> t);
  void SetWriteDeadline(std::optional<Clock::time_point> t) override;
  // Closes the connection when ctx is cancelled (at once if it already is), for as long
  // as the returned watch lives. The watch may outlive the connection.
  [[nodiscard]] CancelWatch CloseOnCancel(const sync::Context& ctx);
  // Called on the reading thread each time a Read finds no input and is about to wait for
  // it, so that a reader can hand on what it has gathered before it sleeps. Set before
  // reading starts.
  void set_before_wait(std::function<void()> fn) { before_wait_ = std::move(fn); }

  std::string RemoteAddr() const override { return remote_.ToString(); }
  std::string LocalAddr() const override { return local_.ToString(); }
  const Endpoint& local_addr() const { return local_; }
  const Endpoint& remote_addr() const { return remote_; }
  // Bytes read from and written to the socket so far.
  Traffic traffic() const { return meter_->Get(); }
  // The same figures, live, for whoever must read them after this connection has been
  // handed on or destroyed.
  std::shared_ptr<const TrafficMeter> traffic_meter() const { return meter_; }

  struct State;

 private:
  // Waits until the socket is ready for `events` (POLLIN or POLLOUT) or the deadline of
  // that direction passes.
  Status WaitReady(short events);

  std::shared_ptr<State> state_;  // shared with cancel callbacks, which may outlive a call
  // Apart from state_, so that a reader of the figures never keeps the descriptor open.
  std::shared_ptr<TrafficMeter> meter_ = std::make_shared<TrafficMeter>();
  std::function<void()> before_wait_;
  Endpoint local_, remote_;
};

class TcpListener {
 public:
  // Listens on a numeric address; port 0 picks a free one.
  static Expected<std::unique_ptr<TcpListener>> Listen(const Endpoint& addr, int backlog = 128);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Blocks for the next connection; fails with kErrClosed once Close has been called, and
  // with ctx's error once ctx is cancelled (at once: a cancel wakes the wait).
  Expected<std::unique_ptr<TcpConn>> Accept(const sync::Context& ctx = sync::Context());
  // Makes a blocked Accept return; safe from any thread.
  void Close();
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // The bound address, with the port resolved.
  const Endpoint& addr() const { return addr_; }

 private:
  TcpListener(int fd, Endpoint addr, int wake_read, int wake_write)
      : fd_(fd), addr_(std::move(addr)), wake_read_(wake_read), wake_write_(wake_write) {}
  // Ends a blocked Accept's wait (it then looks at Close and its context).
  void Wake();

  const int fd_;
  const Endpoint addr_;
  // A pipe whose byte wakes a blocked Accept: the listener waits for nothing but a
  // connection or this.
  const int wake_read_, wake_write_;
  mutable std::mutex mu_;
  bool closed_ = false;
};

// Connects to host:port, host a numeric address or a name (resolved through `lookup`, by
// default the system's, as Resolve does; `family` may ask for AF_INET or AF_INET6 only).
// Gives up after `timeout`, the name lookup included (an error that Is kErrTimeout), or
// when ctx is cancelled (ctx's error).
Expected<std::unique_ptr<TcpConn>> Dial(const sync::Context& ctx, const std::string& host,
                                        uint16_t port, std::chrono::milliseconds timeout,
                                        int family = AF_UNSPEC, const Lookup& lookup = {});

}  // namespace corvex::net
