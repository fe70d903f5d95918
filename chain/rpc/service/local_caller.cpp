#include "chain/rpc/service/local_caller.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/rpc/peer_info.h"

namespace corvex::rpc::service {

const Error ErrNotLocalCaller("Wallet methods are served to local callers only");

bool IsLoopbackHost(std::string_view host) {
  std::string h(host);
  std::transform(h.begin(), h.end(), h.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!h.empty() && h.back() == '.') h.pop_back();  // "localhost." is the same name
  if (h == "localhost") return true;
  in_addr v4;
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

std::string_view HostOfAddress(std::string_view address) {
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    return close == std::string_view::npos ? std::string_view() : address.substr(1, close - 1);
  }
  size_t colon = address.find(':');
  if (colon != address.rfind(':')) return address;  // a bare IPv6 address
  return address.substr(0, colon);
}

namespace {

bool OriginIsLocal(std::string_view origin) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;  // "null" and other non-URLs
  std::string scheme(origin.substr(0, sep));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https") return false;
  std::string_view authority = origin.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  return IsLoopbackHost(HostOfAddress(authority));
}

}  // namespace

Status CheckLocalCaller(const netrpc::CallContext& ctx) {
  auto peer = netrpc::PeerInfoFromContext(ctx);
  if (!peer || !IsLoopbackHost(HostOfAddress(peer->remote_address))) {
    return Fail(ErrNotLocalCaller);
  }
  if (peer->origin && !OriginIsLocal(*peer->origin)) return Fail(ErrNotLocalCaller);
  return {};
}

}  // namespace corvex::rpc::service
