/*
 * Wraps a handler so that a loopback origin is granted access and an OPTIONS request is answered
 * without reaching it. The headers go on before the wrapped handler runs, so its timeout answers
 * carry them as well.
 */
#include "chain/rpc/shell/cors.h"

#include <string>
#include <utility>

#include "platform/http/url.h"

namespace corvex::rpc::shell {

namespace bhttp = boost::beast::http;

http::Handler CorsMiddleware(http::Handler next) {
  return [next = std::move(next)](http::Response& res, const http::Request& req,
                                  const http::RequestInfo& info) {
    std::string origin(req[bhttp::field::origin]);
    if (!origin.empty() && http::IsLoopbackOrigin(origin)) {
      res.set(bhttp::field::access_control_allow_origin, origin);
      res.set(bhttp::field::vary, "Origin");
    }
    res.set(bhttp::field::access_control_allow_headers, "*");
    if (req.method() == bhttp::verb::options) {
      res.result(bhttp::status::ok);
      res.body().clear();
      return;
    }
    next(res, req, info);
  };
}

}  // namespace corvex::rpc::shell
