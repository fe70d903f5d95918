// The IP addresses of this machine's network interfaces, and the expansion of a
// wildcard listening endpoint ("0.0.0.0", "::") into the addresses it really accepts
// on, which is what a node may announce to peers.
//
// Thread safety: free functions; each call reads the interface list afresh.
#pragma once

#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/net/endpoint.h"

namespace corvex::net {

enum class IpFamily { kV4, kV6 };

// Numeric addresses of the interfaces that are up, in the system's order, loopback
// included. IPv6 link-local addresses are left out (they need a zone to be dialled);
// an IPv4 address in the IPv4-mapped IPv6 form counts as IPv4.
Expected<std::vector<std::string>> InterfaceIPs(IpFamily family);

// `e` itself unless its address is a wildcard; otherwise one endpoint per interface
// address of that family, with the same port. When the interfaces cannot be listed,
// or none has an address of that family, `e` itself.
std::vector<Endpoint> ExpandWildcard(const Endpoint& e);

// Whether this machine has a route to `e` now (a datagram socket can be aimed at it);
// nothing is sent.
bool HasRouteTo(const Endpoint& e);

}  // namespace corvex::net
