/*
 * Wraps one datagram socket per object: Bind and Connect create it and record the local address,
 * the send calls make one system call each, and ReceiveFrom polls until a datagram, the deadline
 * or a close ends it. Close only raises a flag; the descriptor itself is released by the
 * destructor, so its number cannot be reused while another thread is still inside poll.
 */
#include "platform/net/udp.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/net/errors.h"

namespace corvex::net {

namespace {

Error SysError(const char* what) { return Error(fmt::format("udp {}: {}", what, strerror(errno))); }

}  // namespace

Expected<std::unique_ptr<UdpSocket>> UdpSocket::Bind(const Endpoint& addr) {
  auto sa = SockaddrOf(addr);
  if (!sa) return Fail(sa.error());
  int fd = socket(sa->first.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SysError("socket"));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sa->first), sa->second) != 0) {
    // The error is built before close, which may overwrite errno.
    Error e = SysError("bind");
    close(fd);
    return Fail(e);
  }
  // With port 0 the kernel picks the port at bind, so the real address has to be read back.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return std::unique_ptr<UdpSocket>(new UdpSocket(fd, EndpointOf(ss).value_or(addr)));
}

Expected<std::unique_ptr<UdpSocket>> UdpSocket::Connect(const Endpoint& to) {
  auto sa = SockaddrOf(to);
  if (!sa) return Fail(sa.error());
  int fd = socket(sa->first.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SysError("socket"));
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sa->first), sa->second) != 0) {
    Error e = SysError("connect");
    close(fd);
    return Fail(e);
  }
  // The kernel chose the local address and port during connect; they are read back here.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return std::unique_ptr<UdpSocket>(new UdpSocket(fd, EndpointOf(ss).value_or(Endpoint{})));
}

UdpSocket::~UdpSocket() { close(fd_); }

void UdpSocket::Close() { closed_ = true; }

Status UdpSocket::SendTo(const Endpoint& to, std::span<const uint8_t> data) {
  if (closed_) return Fail(kErrClosed);
  auto sa = SockaddrOf(to);
  if (!sa) return Fail(sa.error());
  ssize_t n = sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&sa->first), sa->second);
  if (n < 0) return Fail(SysError("send"));
  return {};
}

Status UdpSocket::Send(std::span<const uint8_t> data) {
  if (closed_) return Fail(kErrClosed);
  ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
  if (n < 0) return Fail(SysError("send"));
  // Bytes missing from a datagram cannot be sent afterwards as a stream's could, so a short count
  // is an error.
  if (static_cast<size_t>(n) != data.size()) return Fail("udp send: short send");
  return {};
}

Expected<std::pair<size_t, Endpoint>> UdpSocket::ReceiveFrom(std::span<uint8_t> out) {
  // Waits in short slices so that a Close from another thread is seen.
  constexpr auto kSlice = std::chrono::milliseconds(100);
  while (true) {
    if (closed_) return Fail(kErrClosed);
    auto wait = kSlice;
    if (deadline_) {
      // The cast drops fractions: with 0.4 ms left the count is 0 and the call times out. With 30
      // ms left the wait is 31 ms, the extra one covering the dropped fraction; with 250 ms left
      // the slice of 100 ms applies.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
      if (left.count() <= 0) return Fail(kErrTimeout);
      wait = std::min(wait, left + std::chrono::milliseconds(1));
    }
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(wait.count()));
    if (r < 0 && errno != EINTR) return Fail(SysError("poll"));
    // A slice that ran out or a signal leads back to the close and deadline checks.
    if (r <= 0) continue;
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n =
        recvfrom(fd_, out.data(), out.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(SysError("receive"));
    }
    // MSG_TRUNC makes recvfrom give the datagram's full length: 5 bytes into a buffer of 3 give n
    // = 5, so the count is cut to 3.
    size_t got = std::min(static_cast<size_t>(n), out.size());
    return std::make_pair(got, EndpointOf(from).value_or(Endpoint{}));
  }
}

}  // namespace corvex::net
