/*
 * Dials, accepts and runs blocking TCP connections addressed by multiaddrs. TargetOf turns a
 * multiaddr into host, port and family for Dial and Listen, and AddrOf turns the kernel's socket
 * addresses back into multiaddrs. Dial and Accept both end in a TcpConn, which owns its descriptor
 * and closes it on destruction. Shutdown and Close only shut the socket down; the descriptor stays
 * open until the destructor runs.
 */
#include "platform/libp2p/host/tcp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "platform/net/no_sigpipe.h"

namespace corvex::libp2p::host {

namespace {

// Reads errno, so it must be called before another call, such as close, can overwrite it.
Error Errno(const char* what) { return Error(fmt::format("libp2p: {}: {}", what, strerror(errno))); }

// Builds the binary multiaddr by hand: protocol code, address bytes, TCP code, then the port high
// byte first, so 4001 becomes 0x0F 0xA1. The codes used here are below 128 and so fit in one
// varint byte. Families other than IPv4 and IPv6 give nullopt.
std::optional<Multiaddr> AddrOf(const sockaddr_storage& ss) {
  std::vector<uint8_t> b;
  uint16_t port;
  if (ss.ss_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    b.push_back(static_cast<uint8_t>(proto::kIp4));
    auto* a = reinterpret_cast<const uint8_t*>(&s->sin_addr);
    b.insert(b.end(), a, a + 4);
    port = ntohs(s->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
    b.push_back(static_cast<uint8_t>(proto::kIp6));
    auto* a = reinterpret_cast<const uint8_t*>(&s->sin6_addr);
    b.insert(b.end(), a, a + 16);
    port = ntohs(s->sin6_port);
  } else {
    return std::nullopt;
  }
  b.push_back(static_cast<uint8_t>(proto::kTcp));
  b.push_back(static_cast<uint8_t>(port >> 8));
  b.push_back(static_cast<uint8_t>(port));
  auto m = Multiaddr::FromBytes(b);
  if (!m) return std::nullopt;
  return *m;
}

// Host text and port of a TCP multiaddr, and the address family it asks for (AF_UNSPEC for dns).
struct Target {
  std::string host;
  uint16_t port = 0;
  int family = AF_UNSPEC;
};

// Only the first two components are read: an address or name, then TCP. Components after those are
// ignored.
Expected<Target> TargetOf(const Multiaddr& addr) {
  auto c = addr.Components();
  if (c.size() < 2 || c[1].code != proto::kTcp) {
    return Fail(Error("libp2p: not a TCP address: " + addr.ToString()));
  }
  Target t;
  t.port = static_cast<uint16_t>(c[1].value[0] << 8 | c[1].value[1]);
  switch (c[0].code) {
    case proto::kIp4: {
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, c[0].value.data(), buf, sizeof buf);
      t.host = buf;
      t.family = AF_INET;
      break;
    }
    case proto::kIp6: {
      char buf[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, c[0].value.data(), buf, sizeof buf);
      t.host = buf;
      t.family = AF_INET6;
      break;
    }
    case proto::kDns:
    case proto::kDns4:
    case proto::kDns6:
      // The component's bytes carry no terminating NUL, so the length is passed along.
      t.host.assign(reinterpret_cast<const char*>(c[0].value.data()), c[0].value.size());
      t.family = c[0].code == proto::kDns4 ? AF_INET : c[0].code == proto::kDns6 ? AF_INET6 : AF_UNSPEC;
      break;
    default:
      return Fail(Error("libp2p: not a TCP address: " + addr.ToString()));
  }
  return t;
}

}  // namespace

// Takes ownership of a connected descriptor.
TcpConn::TcpConn(int fd) : fd_(fd) {
  net::NoSigPipe(fd);
  int one = 1;
  // Turns off Nagle's algorithm, so small writes go out without waiting for earlier data to be
  // acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) local_ = AddrOf(ss);
  // getsockname overwrote len with the size it stored, so it is set back to the full buffer.
  len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) remote_ = AddrOf(ss);
  // Placeholders for when the kernel gives no usable address, so both addresses hold a value after
  // construction.
  if (!local_) local_ = *Multiaddr::Parse("/ip4/0.0.0.0/tcp/0");
  if (!remote_) remote_ = *Multiaddr::Parse("/ip4/0.0.0.0/tcp/0");
}

TcpConn::~TcpConn() { close(fd_); }

// Tries the resolved addresses in order and returns the first that connects, or the last error.
// The timeout applies to each attempt, so two silent addresses at 5 s each take about 10 s; name
// resolution is not covered by it.
Expected<std::unique_ptr<TcpConn>> TcpConn::Dial(const Multiaddr& addr,
                                                 std::chrono::milliseconds timeout) {
  auto t = TargetOf(addr);
  if (!t) return Fail(t.error());
  addrinfo hints{};
  hints.ai_family = t->family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string port = std::to_string(t->port);
  if (int rc = getaddrinfo(t->host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Fail(Error(fmt::format("libp2p: cannot resolve {}: {}", t->host, gai_strerror(rc))));
  }
  Error last("libp2p: no address to dial");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) continue;
    // Connect without blocking, so the timeout holds, then go back to blocking.
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int ready = poll(&p, 1, static_cast<int>(timeout.count()));
      if (ready == 1) {
        // Writability only means the attempt has ended; SO_ERROR tells whether it succeeded. Its
        // value is put in errno so that Errno below reports it.
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
        errno = err;
      } else {
        rc = -1;
        // When poll itself fails, errno already holds the reason.
        if (ready == 0) errno = ETIMEDOUT;
      }
    }
    if (rc == 0) {
      fcntl(fd, F_SETFL, flags);
      freeaddrinfo(res);
      return std::make_unique<TcpConn>(fd);
    }
    last = Errno("connect");
    close(fd);
  }
  freeaddrinfo(res);
  return Fail(last);
}

// Returns as soon as some bytes arrive, possibly fewer than asked for; 0 for a non-empty buffer
// means the peer has closed its side.
Expected<size_t> TcpConn::Read(std::span<uint8_t> out) {
  while (true) {
    ssize_t n = recv(fd_, out.data(), out.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    // On a blocking socket this is how an expired SO_RCVTIMEO, set by SetReadTimeout, shows up.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail(Error("libp2p: read timed out"));
    return Fail(Errno("read"));
  }
}

// send may accept only part of the data, so the loop goes on from `done` until everything is
// handed to the kernel. After an error, some of the data may already have been sent.
Status TcpConn::Write(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd_, data.data() + done, data.size() - done, net::kSendFlags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("write"));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Wakes a read or write blocked in another thread. Keeping the descriptor open means its number
// cannot be reused while that thread still holds it.
void TcpConn::Shutdown() { shutdown(fd_, SHUT_RDWR); }

// Splits the time into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. Zero means
// reads wait without limit.
void TcpConn::SetReadTimeout(std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

TcpListener::~TcpListener() { close(fd_); }

Expected<std::unique_ptr<TcpListener>> TcpListener::Listen(const Multiaddr& addr) {
  auto t = TargetOf(addr);
  if (!t) return Fail(t.error());
  if (t->family == AF_UNSPEC) return Fail(Error("libp2p: listen needs an ip4 or ip6 address"));
  sockaddr_storage ss{};
  socklen_t len;
  if (t->family == AF_INET) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(t->port);
    inet_pton(AF_INET, t->host.c_str(), &s->sin_addr);
    len = sizeof(sockaddr_in);
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(t->port);
    inet_pton(AF_INET6, t->host.c_str(), &s->sin6_addr);
    len = sizeof(sockaddr_in6);
  }
  int fd = socket(t->family, SOCK_STREAM, 0);
  if (fd < 0) return Fail(Errno("socket"));
  int one = 1;
  // Allows binding the port again while old connections on it linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 128) != 0) {
    auto e = Errno("listen");
    close(fd);
    return Fail(e);
  }
  std::unique_ptr<TcpListener> l(new TcpListener(fd));
  len = sizeof ss;
  // Asks the kernel for the bound address, since port 0 in the request makes it choose a free
  // port.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  l->addr_ = AddrOf(ss);
  return l;
}

Expected<std::unique_ptr<TcpConn>> TcpListener::Accept() {
  while (true) {
    int fd = accept(fd_, nullptr, nullptr);
    if (fd >= 0) return std::make_unique<TcpConn>(fd);
    // A signal, or a client that gave up before being accepted, says nothing about the listener,
    // so it keeps waiting.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return Fail(Errno("accept"));
  }
}

// On Linux this makes a blocked accept return an error, which ends Accept's loop.
void TcpListener::Close() { shutdown(fd_, SHUT_RDWR); }

}  // namespace corvex::libp2p::host
