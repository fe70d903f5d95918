// The guard of the wallet methods and of message signing: they are served only to a
// caller on this machine that no web page stands behind. A call passes when the transport
// reported its TCP peer as a loopback address (net::IsLoopbackAddress) and its "Origin"
// header, if any, is an http(s) URL whose host is loopback (http::IsLoopbackOrigin). A call
// with no peer information, an unparsable peer address or an Origin of "null" is refused.
//
// Thread safety: a pure function.
#pragma once

#include "platform/error/error.h"
#include "platform/rpc/call_context.h"

namespace corvex::rpc::service {

extern const Error ErrNotLocalCaller;  // "Wallet methods are served to local callers only"

Status CheckLocalCaller(const netrpc::CallContext& ctx);

}  // namespace corvex::rpc::service
