/*
 * Decides from text alone whether a host is loopback: IsLoopbackAddress takes off a port if there
 * is one, and IsLoopbackHost normalises the rest and parses it, without any name lookup.
 */
#include "platform/net/loopback.h"

#include <arpa/inet.h>

#include <string>

#include "platform/net/host_port.h"

namespace corvex::net {

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string h(host);
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!h.empty() && h.back() == '.') h.pop_back();  // "localhost." names the same host
  if (h == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

bool IsLoopbackAddress(std::string_view address) {
  if (auto hp = SplitHostPort(address)) return IsLoopbackHost(hp->first);
  return IsLoopbackHost(address);  // a bare IP
}

}  // namespace corvex::net
