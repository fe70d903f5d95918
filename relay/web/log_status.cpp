/*
 * Renders two pieces of process-wide state as HTTP answers: the log ring behind BL and the status
 * record in G. Both handlers ask WantsJSON for the form first, which leaves decoding and the
 * choice among repeated parameters to QueryValue. Neither keeps state between requests.
 */
#include "relay/web/log_status.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>

#include "relay/common/buffer_logger.h"
#include "relay/common/global.h"
#include "relay/common/status.h"
#include "relay/web/query.h"

namespace corvex::relay::web {

namespace bhttp = boost::beast::http;

namespace {

// A missing parameter means text. The value is lowered after decoding and must match whole, so
// "%6As%4Fn" passes and "json2" does not.
bool WantsJSON(const http::Request& req) {
  auto format = QueryValue(std::string_view(req.target().data(), req.target().size()), "format");
  if (!format) return false;
  std::string f = *format;
  std::transform(f.begin(), f.end(), f.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return f == "json";
}

}  // namespace

void HandleLogs(http::Response& res, const http::Request& req, const http::RequestInfo&) {
  res.result(bhttp::status::ok);
  if (WantsJSON(req)) {
    res.set(bhttp::field::content_type, "application/json");
    std::string json = common::BL().JSON();
    // The ring that SetupLog has not made yet holds no line.
    res.body() = json.empty() ? "[]" : std::move(json);
    return;
  }
  res.set(bhttp::field::content_type, "text/plain");
  res.body() = common::BL().String();
}

void HandleStatus(http::Response& res, const http::Request& req, const http::RequestInfo&) {
  // Declared outside the block so that the copy outlives the lock.
  common::Status status;
  {
    std::lock_guard lock(common::G());
    status = common::G().Status;
  }
  res.result(bhttp::status::ok);
  if (WantsJSON(req)) {
    res.set(bhttp::field::content_type, "application/json");
    res.body() = common::StatusJSON(status);
    return;
  }
  auto yaml = common::StatusYAML(status);
  if (!yaml) {
    // Replaces the ok set above, which the JSON branch relies on as well.
    res.result(bhttp::status::internal_server_error);
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = yaml.error().message();
    return;
  }
  res.set(bhttp::field::content_type, "text/plain");
  res.body() = std::move(*yaml);
}

}  // namespace corvex::relay::web
