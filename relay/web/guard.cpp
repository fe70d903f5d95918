#include "relay/web/guard.h"

#include <string>
#include <utility>

#include "platform/http/url.h"
#include "platform/net/loopback.h"

namespace corvex::relay::web {

namespace bhttp = boost::beast::http;

namespace {

// The authority of a URL as written ("localhost:7935"), or empty.
std::string_view AuthorityOf(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view rest = url.substr(sep + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// The URL without the user information of its authority ("http://x@localhost:7935/" gives
// "http://localhost:7935/"): what names the page is its host, and the URL parser, which
// serves clients that connect, refuses user information outright.
std::string WithoutUserInfo(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  const size_t start = sep + 3;
  std::string_view authority = url.substr(start);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

}  // namespace

http::Handler CorsMiddleware(http::Handler next) {
  return [next = std::move(next)](http::Response& res, const http::Request& req,
                                  const http::RequestInfo& info) {
    if (!net::IsLoopbackAddress(info.remote_address)) {
      res.result(bhttp::status::forbidden);
      res.body().clear();
      return;
    }
    const std::string referer = WithoutUserInfo(
        std::string_view(req[bhttp::field::referer].data(), req[bhttp::field::referer].size()));
    if (auto u = http::ParseUrl(referer); u && (u->host == "127.0.0.1" || u->host == "localhost")) {
      res.set(bhttp::field::access_control_allow_origin,
              u->scheme + "://" + std::string(AuthorityOf(referer)));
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
