/*
 * Carries RTMP bytes over TCP sockets, with poll doing the waiting so that deadlines and Close
 * take effect. Each recv or send is preceded by Wait, which holds the mutex only to look at the
 * closed flag and the deadline, never while polling. Closing a connection shuts the socket down
 * but leaves the descriptor to the destructor; the listener instead polls in short slices and
 * checks its flag between them.
 */
#include "relay/media/rtmp/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/net/no_sigpipe.h"

namespace corvex::relay::media::rtmp {

const Error kEOF("EOF");
const Error kTimeout("i/o timeout");
const Error kClosed("use of closed network connection");

namespace {

Error Errno(const char* op) { return Error(fmt::format("{}: {}", op, std::strerror(errno))); }

std::string AddrString(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return fmt::format("{}:{}", buf, ntohs(a.sin_port));
}

}  // namespace

TcpConn::TcpConn(int fd) : fd_(fd) {
  net::NoSigPipe(fd_);
  int one = 1;
  // Small messages go out at once instead of being held back to be merged with later ones.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// No other thread may still be inside a call here, because the descriptor number can be reused as
// soon as it is released.
TcpConn::~TcpConn() {
  Close();
  ::close(fd_);
}

Expected<std::unique_ptr<TcpConn>> TcpConn::Dial(const std::string& host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return Fail("dial: bad address " + host);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return Fail(Errno("socket"));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Taken before ::close, which may overwrite errno.
    Error e = Errno("connect");
    ::close(fd);
    return Fail(e);
  }
  return std::make_unique<TcpConn>(fd);
}

Status TcpConn::Wait(short events) {
  for (;;) {
    int timeout_ms = -1;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(kClosed);
      if (deadline_) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
        if (left.count() <= 0) return Fail(kTimeout);
        // The cast above rounds down, so one millisecond is added to wake after the deadline and
        // not just before it: 250.7 ms left polls for 251. With 5000 ms left the wait is cut to
        // 1000 and the loop comes round again.
        timeout_ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 1000));
      }
    }
    // Wake at least once a second so that a deadline set meanwhile is seen.
    if (timeout_ms < 0) timeout_ms = 1000;
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, timeout_ms);
    // poll also reports hang-ups and errors that were not asked for; the recv or send that follows
    // then finds out which it was.
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return Fail(Errno("poll"));
  }
}

// n must be above zero, since a recv result of 0 is taken as the end of the stream.
Expected<size_t> TcpConn::Read(uint8_t* dst, size_t n) {
  for (;;) {
    if (auto s = Wait(POLLIN); !s) return Fail(s.error());
    ssize_t got = ::recv(fd_, dst, n, 0);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) {
      // recv returns 0 both when the peer has finished and after our own shutdown; the flag tells
      // the two apart.
      std::lock_guard lock(mu_);
      return Fail(closed_ ? kClosed : kEOF);
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return Fail(Errno("read"));
  }
}

Status TcpConn::Write(const uint8_t* src, size_t n) {
  // send may accept only part: of 4096 bytes with 1000 taken, src moves on by 1000 and 3096
  // remain. After a failure some bytes may already be out, and the caller is not told how many.
  while (n > 0) {
    if (auto s = Wait(POLLOUT); !s) return Fail(s.error());
    ssize_t put = ::send(fd_, src, n, net::kSendFlags);
    if (put > 0) {
      src += put;
      n -= static_cast<size_t>(put);
      continue;
    }
    if (put < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return Fail(Errno("write"));
  }
  return {};
}

void TcpConn::SetDeadline(std::optional<Clock::time_point> t) {
  std::lock_guard lock(mu_);
  deadline_ = t;
}

void TcpConn::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  // The shutdown wakes a thread blocked in poll, and the flag makes its next Wait report kClosed.
  closed_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

std::string TcpConn::RemoteAddr() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
  return AddrString(a);
}

std::string TcpConn::LocalAddr() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
  return AddrString(a);
}

Expected<std::unique_ptr<TcpListener>> TcpListener::Listen(const std::string& host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1)
    return Fail("listen: bad address " + host);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return Fail(Errno("socket"));
  int one = 1;
  // Allows binding again while connections of an earlier run linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    Error e = Errno("listen");
    ::close(fd);
    return Fail(e);
  }
  // With port 0 the system chose the port at bind, so the real number is read back for port().
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return std::unique_ptr<TcpListener>(new TcpListener(fd, ntohs(a.sin_port)));
}

TcpListener::~TcpListener() {
  Close();
  ::close(fd_);
}

Expected<std::unique_ptr<TcpConn>> TcpListener::Accept() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(kClosed);
    }
    pollfd p{fd_, POLLIN, 0};
    // Close only sets a flag and does not wake poll, so this 200 ms limit is how long Accept may
    // take to notice it.
    int r = ::poll(&p, 1, 200);
    if (r == 0 || (r < 0 && errno == EINTR)) continue;
    if (r < 0) return Fail(Errno("poll"));
    int c = ::accept(fd_, nullptr, nullptr);
    if (c >= 0) return std::make_unique<TcpConn>(c);
    // ECONNABORTED means that one client left before it was accepted; the listener itself is still
    // good.
    if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
    return Fail(Errno("accept"));
  }
}

void TcpListener::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

}  // namespace corvex::relay::media::rtmp
