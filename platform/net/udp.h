// UdpSocket: a blocking IPv4/IPv6 datagram socket with one read deadline, for the small
// request-and-answer exchanges of the suite (SSDP searches, test responders) and for
// senders to one destination (GELF): the one way the suite opens a datagram socket.
//
// Thread safety: one thread receives; Send and SendTo may be called from any number of
// threads at once (each datagram is one system call). Close may be called from any thread
// and makes a blocked ReceiveFrom return kErrClosed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "platform/error/error.h"
#include "platform/net/connection.h"
#include "platform/net/endpoint.h"

namespace corvex::net {

class UdpSocket {
 public:
  // Binds to a numeric address; port 0 picks a free one ("0.0.0.0" for any IPv4 address).
  static Expected<std::unique_ptr<UdpSocket>> Bind(const Endpoint& addr);
  // A socket whose datagrams go to `to` (connecting fixes the destination; nothing is
  // sent), from a free port of the matching family.
  static Expected<std::unique_ptr<UdpSocket>> Connect(const Endpoint& to);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  Status SendTo(const Endpoint& to, std::span<const uint8_t> data);
  // One datagram to the Connect destination; a datagram sent short is an error.
  Status Send(std::span<const uint8_t> data);
  // One datagram into `out` (cut to its size); its length and sender. Fails with
  // kErrTimeout once the deadline has passed, kErrClosed after Close.
  Expected<std::pair<size_t, Endpoint>> ReceiveFrom(std::span<uint8_t> out);
  // nullopt clears the deadline.
  void SetReadDeadline(std::optional<Clock::time_point> t) { deadline_ = t; }
  void Close();
  // The bound address, with the port resolved.
  const Endpoint& addr() const { return addr_; }

 private:
  UdpSocket(int fd, Endpoint addr) : fd_(fd), addr_(std::move(addr)) {}
  const int fd_;
  const Endpoint addr_;
  std::atomic<bool> closed_{false};
  std::optional<Clock::time_point> deadline_;
};

}  // namespace corvex::net
