#include "chain/rpc/shell/cors.h"

#include <arpa/inet.h>

#include <string>
#include <utility>

#include "platform/http/url.h"

namespace corvex::rpc::shell {

namespace bhttp = boost::beast::http;

bool IsLoopbackOrigin(std::string_view origin) {
  auto url = http::ParseUrl(origin);
  if (!url) return false;
  std::string host = url->host;
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

http::Handler CorsMiddleware(http::Handler next) {
  return [next = std::move(next)](http::Response& res, const http::Request& req,
                                  const http::RequestInfo& info) {
    std::string origin(req[bhttp::field::origin]);
    if (!origin.empty() && IsLoopbackOrigin(origin)) {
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
