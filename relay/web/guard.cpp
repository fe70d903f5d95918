/*
 * Wraps a handler in checks whose order matters: the peer address first, so that a remote peer
 * gets no further, then the cross-origin headers, then the OPTIONS answer, and only then the
 * wrapped handler.
 */
#include "relay/web/guard.h"

#include <string>
#include <utility>

#include "platform/http/url.h"
#include "platform/net/loopback.h"

namespace corvex::relay::web {

namespace bhttp = boost::beast::http;

http::Handler CorsMiddleware(http::Handler next) {
  return [next = std::move(next)](http::Response& res, const http::Request& req,
                                  const http::RequestInfo& info) {
    if (!net::IsLoopbackAddress(info.remote_address)) {
      res.result(bhttp::status::forbidden);
      res.body().clear();
      return;
    }
    // What names the page is its host: user information in the Referer is no host.
    const auto referer = http::ParseUrl(
        std::string_view(req[bhttp::field::referer].data(), req[bhttp::field::referer].size()),
        {.drop_user_info = true});
    if (referer && (referer->host == "127.0.0.1" || referer->host == "localhost")) {
      res.set(bhttp::field::access_control_allow_origin,
              referer->scheme + "://" + referer->authority);
      res.set(bhttp::field::access_control_allow_headers, "*");
    }
    if (req.method() == bhttp::verb::options) {
      res.result(bhttp::status::ok);
      res.body().clear();
      return;
    }
    next(res, req, info);
  };
}

}  // namespace corvex::relay::web
