// The loopback guard in front of every route of the relay node's HTTP server, and the
// origin rule of its websocket route.
//
// CorsMiddleware, for every request:
//   1. a peer whose address is not loopback (net::IsLoopbackAddress: 127.0.0.0/8, ::1 or
//      an IPv4-mapped 127.0.0.0/8) gets 403 with an empty body, and nothing else runs;
//   2. a "Referer" that parses as a URL whose host name (without the port and without any
//      user information) is exactly "127.0.0.1" or "localhost" earns the answer
//      "Access-Control-Allow-Origin: <its scheme>://<its host, with the port as written>" and
//      "Access-Control-Allow-Headers: *", so that the page served under one of the two names may
//      call the other;
//   3. OPTIONS gets 200 with an empty body and goes no further;
//   4. anything else goes to `next`, with or without the two headers.
//
// The websocket route takes the same peers, and only from a page whose "Origin" is
// loopback (http::IsLoopbackOrigin), since it carries the wallet calls like "/rpc" does.
//
// Thread safety: the wrapper may be called from any number of threads.
#pragma once

#include "platform/http/handler.h"

namespace corvex::relay::web {

http::Handler CorsMiddleware(http::Handler next);

}  // namespace corvex::relay::web
