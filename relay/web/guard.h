// The loopback guard in front of every route of the relay node's HTTP server, and the
// origin rule of its websocket route.
//
// CorsMiddleware, for every request:
//   1. a peer whose address text ("ip:port") begins with neither "127.0.0.1" nor "[::1]"
//      gets 403 with an empty body, and nothing else runs;
//   2. a "Referer" that parses as a URL whose host name (without the port and without any
//      user information) is exactly "127.0.0.1" or "localhost" earns the answer
//      "Access-Control-Allow-Origin: <its scheme>://<its host, with the port as written>" and
//      "Access-Control-Allow-Headers:
//      *", so that the page served under one of the two names may call the other;
//   3. OPTIONS gets 200 with an empty body and goes no further;
//   4. anything else goes to `next`, with or without the two headers.
//
// IsLocalOrigin: whether an "Origin" value is a URL whose host is "localhost",
// "127.0.0.1" or "::1" (written "[::1]"), ignoring case: the only pages that may open the
// websocket, which carries the wallet calls like "/rpc" does.
//
// Thread safety: pure functions; the wrapper may be called from any number of threads.
#pragma once

#include <string_view>

#include "platform/http/handler.h"

namespace corvex::relay::web {

bool IsLoopbackPeer(std::string_view remote_address);
bool IsLocalOrigin(std::string_view origin);

http::Handler CorsMiddleware(http::Handler next);

}  // namespace corvex::relay::web
