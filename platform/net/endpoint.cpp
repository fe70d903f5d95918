/*
 * Converts between Endpoint's text and number form and the socket addresses of the system calls,
 * swapping the port's byte order each way. The family follows from the address: a colon in the
 * text means IPv6.
 */
#include "platform/net/endpoint.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <cstring>

namespace corvex::net {

std::string Endpoint::ToString() const {
  if (is_v6()) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

std::optional<Endpoint> EndpointOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &s->sin_addr, buf, sizeof buf);
    return Endpoint{buf, ntohs(s->sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &s->sin6_addr, buf, sizeof buf);
    return Endpoint{buf, ntohs(s->sin6_port)};
  }
  return std::nullopt;
}

Expected<std::pair<sockaddr_storage, socklen_t>> SockaddrOf(const Endpoint& e) {
  // Zeroed so that the fields not set below, such as the IPv6 scope, are 0.
  sockaddr_storage ss{};
  if (!e.is_v6()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(e.port);
    // inet_pton returns 1 only for a valid numeric address, so a host name falls through to the
    // error.
    if (inet_pton(AF_INET, e.ip.c_str(), &s->sin_addr) == 1) {
      // The length is that of the family's own structure, not of the larger storage.
      return std::make_pair(ss, static_cast<socklen_t>(sizeof(sockaddr_in)));
    }
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(e.port);
    if (inet_pton(AF_INET6, e.ip.c_str(), &s->sin6_addr) == 1) {
      return std::make_pair(ss, static_cast<socklen_t>(sizeof(sockaddr_in6)));
    }
  }
  return Fail("bad address " + e.ip);
}

}  // namespace corvex::net
