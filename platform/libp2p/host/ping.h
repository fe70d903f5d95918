// Ping (/ipfs/ping/1.0.0): the dialer writes 32 random bytes, the listener echoes them,
// for as many rounds as the dialer likes on one stream.
//
// Thread safety: stateless functions.
#pragma once

#include <atomic>
#include <chrono>

#include "platform/error/error.h"
#include "platform/net/byte_stream.h"

namespace corvex::libp2p::host {

inline constexpr char kPingProtocol[] = "/ipfs/ping/1.0.0";
inline constexpr size_t kPingSize = 32;
// Ping streams a peer may hold open towards us on one connection at once.
inline constexpr int kMaxInboundPings = 2;

// One round trip on a negotiated ping stream.
Expected<std::chrono::nanoseconds> PingOnce(net::ByteStream& s);
// Echoes pings until the stream ends. `open` counts the connection's inbound ping
// streams; over kMaxInboundPings, the stream is refused (false) and nothing is read.
bool ServePing(net::ByteStream& s, std::atomic<int>& open);

}  // namespace corvex::libp2p::host
