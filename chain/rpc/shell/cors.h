// The CORS wrapper of the RPC route.
//
// Every answer carries "Access-Control-Allow-Headers: *". "Access-Control-Allow-Origin"
// repeats the request's Origin only when it is an http(s) URL whose host is loopback
// (http::IsLoopbackOrigin, the rule the websocket route applies too), with "Vary: Origin"; a page
// from any other origin gets no grant, so a browser keeps it from reading the answers (and from
// calling the wallet from a web page the user happens to visit). An OPTIONS request is answered 200
// with no body and goes no further.
//
// Thread safety: the wrapper may be called from any number of threads.
#pragma once

#include "platform/http/handler.h"

namespace corvex::rpc::shell {

http::Handler CorsMiddleware(http::Handler next);

}  // namespace corvex::rpc::shell
