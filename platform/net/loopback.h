// Whether a peer or a page is on this machine: the one rule behind every guard that serves
// wallet calls to local callers only.
//
// IsLoopbackHost: a host as written in an address or a URL names the loopback interface
// when it is "localhost" (any case, with or without the final "."), an IPv4 address in
// 127.0.0.0/8, "::1", or an IPv4-mapped IPv6 address in 127.0.0.0/8 ("::ffff:127.0.0.1").
// An IPv6 host may stand in brackets. A name that only begins like one
// ("127.0.0.1.evil.example", "localhost.evil.example") is not loopback.
//
// IsLoopbackAddress: a socket's address text, "ip:port", "[ip6]:port" or a bare IP, whose
// host IsLoopbackHost.
//
// Thread safety: pure functions.
#pragma once

#include <string_view>

namespace corvex::net {

bool IsLoopbackHost(std::string_view host);
bool IsLoopbackAddress(std::string_view address);

}  // namespace corvex::net
