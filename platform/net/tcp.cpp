#include "platform/net/tcp.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace corvex::net {

namespace {

// Writing to a socket whose peer has gone must fail with EPIPE, not kill the process with
// SIGPIPE. Linux says so per call (MSG_NOSIGNAL); macOS per socket (SO_NOSIGPIPE).
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

void NoSigPipe(int fd) {
#ifdef SO_NOSIGPIPE
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#else
  (void)fd;
#endif
}

// A blocked wait wakes at least this often, so that a deadline set meanwhile is seen.
constexpr int kMaxPollMillis = 1000;
// Dial looks at its context this often.
constexpr int kCancelPollMillis = 100;

Error Errno(const char* op, int err) {
  return Error(fmt::format("{}: {}", op, std::strerror(err)));
}

int MillisUntil(Clock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left + 1, INT32_MAX));
}

Endpoint LocalOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    if (auto e = EndpointOf(ss)) return *e;
  }
  return Endpoint{"0.0.0.0", 0};
}

Endpoint RemoteOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    if (auto e = EndpointOf(ss)) return *e;
  }
  return Endpoint{"0.0.0.0", 0};
}

}  // namespace

struct TcpConn::State {
  explicit State(int f) : fd(f) {}
  ~State() { ::close(fd); }
  const int fd;
  // The socket blocks and its receive timeout is set: a read may wait inside recv. Set
  // before the connection is shared.
  bool recv_waits = false;
  std::mutex mu;  // guards the fields below
  std::optional<Clock::time_point> read_deadline, write_deadline;
  bool closed = false;
  std::function<void()> on_close;  // run once, by the first Close

  void Close() {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      ::shutdown(fd, SHUT_RDWR);
      hook = std::move(on_close);
    }
    if (hook) hook();
  }
  bool is_closed() {
    std::lock_guard lock(mu);
    return closed;
  }
};

TcpConn::TcpConn(int fd)
    : state_(std::make_shared<State>(fd)), local_(LocalOf(fd)), remote_(RemoteOf(fd)) {
  NoSigPipe(fd);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A read without a deadline waits inside recv itself, for at most kMaxPollMillis at a
  // time, so that a deadline set meanwhile is still seen.
  timeval bound{kMaxPollMillis / 1000, (kMaxPollMillis % 1000) * 1000};
  const int flags = fcntl(fd, F_GETFL, 0);
  state_->recv_waits = flags >= 0 && (flags & O_NONBLOCK) == 0 &&
                       setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) == 0;
}

TcpConn::~TcpConn() { state_->Close(); }

Status TcpConn::WaitReady(short events) {
  for (;;) {
    int timeout_ms = kMaxPollMillis;
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed) return Fail(kErrClosed);
      const auto& deadline = events == POLLIN ? state_->read_deadline : state_->write_deadline;
      if (deadline) {
        int left = MillisUntil(*deadline);
        if (left == 0) return Fail(kErrTimeout);
        timeout_ms = std::min(left, kMaxPollMillis);
      }
    }
    pollfd p{state_->fd, events, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return Fail(Errno("poll", errno));
  }
}

Expected<size_t> TcpConn::Read(std::span<uint8_t> out) {
  if (out.empty()) return size_t{0};
  // A read without a deadline is one recv that waits in the kernel: data waiting costs one
  // call, and so does waiting for it (a Close's shutdown ends the wait). A read with a
  // deadline, or one whose reader asked to hear before it waits, tries without waiting
  // first, and waits (in poll, or in recv once the hook has run) only when nothing is
  // there.
  bool found_nothing = false;
  for (;;) {
    bool has_deadline;
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed) return Fail(kErrClosed);
      has_deadline = state_->read_deadline.has_value();
    }
    const bool wait_in_recv =
        state_->recv_waits && !has_deadline && (found_nothing || !before_wait_);
    if (found_nothing && !wait_in_recv) {
      if (auto st = WaitReady(POLLIN); !st) return Fail(st.error());
    }
    ssize_t n = ::recv(state_->fd, out.data(), out.size(), wait_in_recv ? 0 : MSG_DONTWAIT);
    if (n > 0) {
      meter_->CountRead(static_cast<size_t>(n));
      return static_cast<size_t>(n);
    }
    if (n == 0) {
      // Our own shutdown also reads as the end: report it as the close it is.
      if (state_->is_closed()) return Fail(kErrClosed);
      return size_t{0};
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // After a wait in recv this is its time bound passing: look at the deadline again.
      if (!wait_in_recv && before_wait_) before_wait_();
      found_nothing = true;
      continue;
    }
    if (state_->is_closed()) return Fail(kErrClosed);
    return Fail(Errno("read", err));
  }
}

Status TcpConn::Write(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    if (state_->is_closed()) return Fail(kErrClosed);
    ssize_t n =
        ::send(state_->fd, data.data() + done, data.size() - done, kSendFlags | MSG_DONTWAIT);
    if (n >= 0) {
      meter_->CountWritten(static_cast<size_t>(n));
      done += static_cast<size_t>(n);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (auto st = WaitReady(POLLOUT); !st) return Fail(st.error());
      continue;
    }
    if (state_->is_closed()) return Fail(kErrClosed);
    return Fail(Errno("write", err));
  }
  return {};
}

Status TcpConn::WriteGathered(std::span<const std::span<const uint8_t>> parts) {
  constexpr size_t kMaxParts = 64;  // well under IOV_MAX
  iovec iov[kMaxParts];
  size_t next = 0, skip = 0;  // the first part not yet written, and its bytes already written
  while (next < parts.size()) {
    if (state_->is_closed()) return Fail(kErrClosed);
    size_t count = 0;
    for (size_t i = next; i < parts.size() && count < kMaxParts; i++) {
      size_t off = i == next ? skip : 0;
      if (parts[i].size() == off) continue;
      iov[count++] = {const_cast<uint8_t*>(parts[i].data()) + off, parts[i].size() - off};
    }
    if (count == 0) break;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(state_->fd, &msg, kSendFlags | MSG_DONTWAIT);
    if (n >= 0) {
      meter_->CountWritten(static_cast<size_t>(n));
      auto left = static_cast<size_t>(n);
      while (next < parts.size() && left >= parts[next].size() - skip) {
        left -= parts[next].size() - skip;
        next++;
        skip = 0;
      }
      skip += left;
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (auto st = WaitReady(POLLOUT); !st) return Fail(st.error());
      continue;
    }
    if (state_->is_closed()) return Fail(kErrClosed);
    return Fail(Errno("write", err));
  }
  return {};
}

void TcpConn::Close() { state_->Close(); }

void TcpConn::SetOnClose(std::function<void()> fn) {
  bool run = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) {
      run = true;
    } else {
      state_->on_close = std::move(fn);
    }
  }
  if (run && fn) fn();
}

Status TcpConn::CloseWrite() {
  std::lock_guard lock(state_->mu);
  if (state_->closed) return Fail(kErrClosed);
  if (::shutdown(state_->fd, SHUT_WR) != 0) return Fail(Errno("shutdown", errno));
  return {};
}

void TcpConn::SetDeadline(std::optional<Clock::time_point> t) {
  std::lock_guard lock(state_->mu);
  state_->read_deadline = t;
  state_->write_deadline = t;
}

void TcpConn::SetReadDeadline(std::optional<Clock::time_point> t) {
  std::lock_guard lock(state_->mu);
  state_->read_deadline = t;
}

void TcpConn::SetWriteDeadline(std::optional<Clock::time_point> t) {
  std::lock_guard lock(state_->mu);
  state_->write_deadline = t;
}

CancelWatch TcpConn::CloseOnCancel(const sync::Context& ctx) {
  std::weak_ptr<State> weak = state_;
  auto id = ctx.OnCancel([weak] {
    if (auto s = weak.lock()) s->Close();
  });
  // 0: already cancelled (closed just now), or a context that is never cancelled.
  return CancelWatch(ctx, id);
}

Expected<std::unique_ptr<TcpListener>> TcpListener::Listen(const Endpoint& addr, int backlog) {
  auto sa = SockaddrOf(addr);
  if (!sa) return Fail(Error("listen: " + sa.error().message()));
  int fd = ::socket(sa->first.ss_family, SOCK_STREAM, 0);
  if (fd < 0) return Fail(Errno("socket", errno));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa->first), sa->second) != 0 ||
      ::listen(fd, backlog) != 0) {
    Error e = Errno("listen", errno);
    ::close(fd);
    return Fail(e);
  }
  int wake[2];
  if (::pipe(wake) != 0) {
    Error e = Errno("pipe", errno);
    ::close(fd);
    return Fail(e);
  }
  for (int w : wake) {
    fcntl(w, F_SETFL, fcntl(w, F_GETFL, 0) | O_NONBLOCK);
    fcntl(w, F_SETFD, FD_CLOEXEC);
  }
  return std::unique_ptr<TcpListener>(new TcpListener(fd, LocalOf(fd), wake[0], wake[1]));
}

TcpListener::~TcpListener() {
  Close();
  ::close(fd_);
  ::close(wake_read_);
  ::close(wake_write_);
}

void TcpListener::Wake() {
  const uint8_t b = 1;
  // A full pipe already holds a wake-up.
  (void)!::write(wake_write_, &b, 1);
}

Expected<std::unique_ptr<TcpConn>> TcpListener::Accept(const sync::Context& ctx) {
  // The wait ends on a connection, on Close or on ctx's cancel (its deadline included),
  // and on nothing else: an idle listener costs no wake-ups.
  CancelWatch watch(ctx, ctx.OnCancel([this] { Wake(); }));
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(kErrClosed);
    }
    if (ctx.Done()) return Fail(ctx.Err());
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r == 0 || (r < 0 && errno == EINTR)) continue;
    if (r < 0) return Fail(Errno("poll", errno));
    if (p[1].revents != 0) {
      uint8_t drain[64];
      while (::read(wake_read_, drain, sizeof drain) > 0) {
      }
      continue;  // closed or cancelled, or a wake-up left from an earlier call
    }
    int c = ::accept(fd_, nullptr, nullptr);
    if (c >= 0) {
      fcntl(c, F_SETFD, FD_CLOEXEC);
      return std::make_unique<TcpConn>(c);
    }
    int err = errno;
    if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED) continue;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(kErrClosed);
    }
    return Fail(Errno("accept", err));
  }
}

void TcpListener::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }
  Wake();
}

Expected<std::unique_ptr<TcpConn>> Dial(const sync::Context& ctx, const std::string& host,
                                        uint16_t port, std::chrono::milliseconds timeout,
                                        int family, const Lookup& lookup) {
  const auto deadline = Clock::now() + timeout;
  auto endpoints = Resolve(ctx, host, port, deadline, family, lookup);
  if (!endpoints) return Fail(endpoints.error());
  Error last("no address to dial");
  for (const Endpoint& e : *endpoints) {
    auto sa = SockaddrOf(e);
    if (!sa) {
      last = sa.error();
      continue;
    }
    const auto& [ss, ss_len] = *sa;
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = Errno("socket", errno);
      continue;
    }
    // Connect without blocking so that the timeout and the context hold, then go back to
    // blocking (a read without a deadline waits in recv; writes ask for non-blocking calls).
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int err = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), ss_len) != 0) err = errno;
    while (err == EINPROGRESS || err == EINTR) {
      if (ctx.Done()) {
        ::close(fd);
        return Fail(ctx.Err());
      }
      int left = MillisUntil(deadline);
      if (left == 0) {
        err = ETIMEDOUT;
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      int ready = ::poll(&p, 1, std::min(left, kCancelPollMillis));
      if (ready < 0 && errno != EINTR) {
        err = errno;
        break;
      }
      if (ready == 1) {
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        break;
      }
    }
    if (err == 0) {
      fcntl(fd, F_SETFL, flags);
      return std::make_unique<TcpConn>(fd);
    }
    ::close(fd);
    last = err == ETIMEDOUT
               ? Error::OfKind(kErrTimeout, "connect: " + std::string(std::strerror(err)))
               : Errno("connect", err);
    if (err == ETIMEDOUT) break;  // the time is spent for every address
  }
  return Fail(last);
}

}  // namespace corvex::net
