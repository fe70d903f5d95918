// The host's TCP transport: multiaddrs onto the socket layer of platform/net.
//
//   /ip4|ip6/<addr>/tcp/<port>        listen and dial
//   /dns|dns4|dns6/<name>/tcp/<port>  dial (resolved; dns4 and dns6 ask for one family)
// A trailing /p2p/<id> is the caller's to strip.
//
// Thread safety: stateless functions.
#pragma once

#include <chrono>
#include <memory>

#include "platform/error/error.h"
#include "platform/libp2p/multiaddr.h"
#include "platform/net/tcp.h"
#include "platform/sync/context.h"

namespace corvex::libp2p::host {

// Connects to a TCP multiaddr within `timeout`, or until ctx is cancelled.
Expected<std::unique_ptr<net::TcpConn>> DialTcp(const Multiaddr& addr,
                                                std::chrono::milliseconds timeout,
                                                const sync::Context& ctx = sync::Context());
// Listens on an ip4 or ip6 TCP multiaddr (port 0 picks one).
Expected<std::unique_ptr<net::TcpListener>> ListenTcp(const Multiaddr& addr);
// /ip4|ip6/<addr>/tcp/<port> of an endpoint.
Multiaddr ToMultiaddr(const net::Endpoint& e);

}  // namespace corvex::libp2p::host
