/*
 * Lists this machine's addresses from the kernel's interface list and turns a wildcard endpoint
 * into concrete ones. ExpandWildcard picks a family from the wildcard's text, calls InterfaceIPs
 * and gives each result the original port. HasRouteTo stands apart: it asks the kernel through a
 * datagram socket. No state is kept between calls.
 */
#include "platform/net/interfaces.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvex::net {

Expected<std::vector<std::string>> InterfaceIPs(IpFamily family) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return Fail(Error(fmt::format("listing interface addresses: {}", std::strerror(errno))));
  }
  std::vector<std::string> out;
  // Sized for IPv6 text, which also leaves room for dotted IPv4, so one buffer serves both
  // families.
  char text[INET6_ADDRSTRLEN];
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // ifa_addr can be null for an interface without an address, so it is tested before sa_family
    // is read.
    if (!a->ifa_addr || !(a->ifa_flags & IFF_UP)) continue;
    const char* got = nullptr;
    if (a->ifa_addr->sa_family == AF_INET) {
      if (family != IpFamily::kV4) continue;
      got = inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                      sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const in6_addr* a6 = &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_V4MAPPED(a6)) {
        if (family != IpFamily::kV4) continue;
        got = inet_ntop(AF_INET, a6->s6_addr + 12, text, sizeof text);
      } else {
        if (family != IpFamily::kV6 || IN6_IS_ADDR_LINKLOCAL(a6)) continue;
        got = inet_ntop(AF_INET6, a6, text, sizeof text);
      }
    } else {
      continue;
    }
    // An address found twice, say on two interfaces, keeps its first position only.
    if (got && std::find(out.begin(), out.end(), std::string(got)) == out.end()) {
      out.emplace_back(got);
    }
  }
  freeifaddrs(list);
  return out;
}

std::vector<Endpoint> ExpandWildcard(const Endpoint& e) {
  IpFamily family;
  // Wildcards are matched by exact text; any other spelling comes back unchanged.
  if (e.ip == "0.0.0.0") {
    family = IpFamily::kV4;
  } else if (e.ip == "::") {
    family = IpFamily::kV6;
  } else {
    return {e};
  }
  auto ips = InterfaceIPs(family);
  if (!ips || ips->empty()) return {e};
  std::vector<Endpoint> out;
  for (auto& ip : *ips) out.push_back(Endpoint{std::move(ip), e.port});
  return out;
}

bool HasRouteTo(const Endpoint& e) {
  auto sa = SockaddrOf(e);
  if (!sa) return false;
  int fd = ::socket(sa->first.ss_family, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  // Connecting a datagram socket only looks up the route.
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa->first), sa->second) == 0;
  ::close(fd);
  return ok;
}

}  // namespace corvex::net
