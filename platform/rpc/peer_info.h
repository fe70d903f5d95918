// PeerInfo: who sent a call, as the transport saw it: the TCP peer's address and the
// request's "Origin" header. A server attaches it to the context of every call it
// serves (WithPeerInfo), over HTTP and over a websocket alike; methods that serve only
// local callers read it (PeerInfoFromContext). A call without it came by no network
// transport the server knows.
//
//   ctx = netrpc::WithPeerInfo(ctx, {"127.0.0.1:53122", std::nullopt});
//   ... auto peer = netrpc::PeerInfoFromContext(args.Context()); ...
//
// Thread safety: immutable once attached; read from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/rpc/call_context.h"

namespace corvex::netrpc {

struct PeerInfo {
  std::string remote_address;         // "ip:port", "[ipv6]:port"; empty when unknown
  std::optional<std::string> origin;  // the "Origin" header, when the request had one
};

CallContext WithPeerInfo(const CallContext& ctx, PeerInfo info);
// The information attached last, or null.
std::shared_ptr<const PeerInfo> PeerInfoFromContext(const CallContext& ctx);

}  // namespace corvex::netrpc
