// The guard of the wallet methods and of message signing: they are served only to a
// caller on this machine that no web page stands behind. A call passes when the
// transport reported its TCP peer as a loopback address (127.0.0.0/8, ::1, or
// ::ffff:127.0.0.0/104) and its "Origin" header, if any, is an http(s) URL whose host
// is loopback ("localhost" or a loopback address). A call with no peer information, an
// unparsable peer address or an Origin of "null" is refused.
//
// Thread safety: pure functions.
#pragma once

#include <string_view>

#include "platform/error/error.h"
#include "platform/rpc/call_context.h"

namespace corvex::rpc::service {

extern const Error ErrNotLocalCaller;  // "Wallet methods are served to local callers only"

bool IsLoopbackHost(std::string_view host);
// The host of "ip:port" or "[ip6]:port", or of a URL's authority; empty when none.
std::string_view HostOfAddress(std::string_view address);
Status CheckLocalCaller(const netrpc::CallContext& ctx);

}  // namespace corvex::rpc::service
