// The CORS wrapper of the RPC route, and the origin rule it shares with the websocket
// route.
//
// Every answer carries "Access-Control-Allow-Headers: *". "Access-Control-Allow-Origin"
// repeats the request's Origin only when that origin's host is loopback ("localhost",
// 127.0.0.0/8, "::1"), with "Vary: Origin"; a page from any other origin gets no grant,
// so a browser keeps it from reading the answers (and from calling the wallet from a
// web page the user happens to visit). An OPTIONS request is answered 200 with no body
// and goes no further.
//
// Thread safety: pure functions; the wrapper may be called from any number of threads.
#pragma once

#include <string_view>

#include "platform/http/handler.h"

namespace corvex::rpc::shell {

// Whether `origin` is an http(s) or ws(s) URL whose host is loopback.
bool IsLoopbackOrigin(std::string_view origin);

http::Handler CorsMiddleware(http::Handler next);

}  // namespace corvex::rpc::shell
