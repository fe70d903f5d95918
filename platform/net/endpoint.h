// Endpoint: a numeric IP address and a TCP port, as the socket layer binds, dials and
// reports them. IPv6 addresses print in brackets ("[::1]:80").
//
// Thread safety: a value type.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/error/error.h"

namespace corvex::net {

struct Endpoint {
  std::string ip;  // numeric: "127.0.0.1", "::1"
  uint16_t port = 0;

  bool is_v6() const { return ip.find(':') != std::string::npos; }
  // "ip:port", or "[ip]:port" for IPv6.
  std::string ToString() const;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// The endpoint of an AF_INET or AF_INET6 socket address; nullopt for any other family.
std::optional<Endpoint> EndpointOf(const sockaddr_storage& ss);
// The socket address of a numeric endpoint; fails on text that is no IP address.
Expected<std::pair<sockaddr_storage, socklen_t>> SockaddrOf(const Endpoint& e);

}  // namespace corvex::net
