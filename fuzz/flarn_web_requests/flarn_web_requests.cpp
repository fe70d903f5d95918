// What a client of the relay node's HTTP endpoint controls before any JSON-RPC decoding:
// the request target (path and query), the Referer and Origin headers and its own
// address, as the loopback guard, the query reader, the origin rule, the log and status
// pages and the page's file server read them. Input: five lines, in that order (method,
// target, Referer, Origin, peer address). Nothing may crash or throw.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/url.h"
#include "relay/web/guard.h"
#include "relay/web/log_status.h"
#include "relay/web/query.h"
#include "relay/web/ui_files.h"

namespace {

namespace bhttp = boost::beast::http;
using namespace corvex;

std::vector<std::string> Lines(std::string_view in) {
  std::vector<std::string> out;
  while (out.size() < 4) {
    size_t nl = in.find('\n');
    out.emplace_back(in.substr(0, nl));
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  out.emplace_back(in);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto l = Lines(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)relay::web::QueryValue(l[1], "format");
  (void)http::IsLoopbackOrigin(l[3]);
  static const http::Handler guarded = relay::web::CorsMiddleware(
      [](http::Response& res, const http::Request& req, const http::RequestInfo& info) {
        std::string_view t(req.target().data(), req.target().size());
        if (t.starts_with("/api/logs")) return relay::web::HandleLogs(res, req, info);
        if (t.starts_with("/api/status")) return relay::web::HandleStatus(res, req, info);
        relay::web::ServeUi(res, req, info);
      });
  http::Request req;
  req.method_string(l[0].empty() ? std::string("GET") : l[0]);
  req.target(l[1]);
  req.set(bhttp::field::referer, l[2]);
  req.set(bhttp::field::origin, l[3]);
  http::Response res;
  guarded(res, req, http::RequestInfo{l[4], {}});
  return 0;
}
