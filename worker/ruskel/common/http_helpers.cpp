/*
 * Sends HTTP requests through the platform client and hands back the reply body alone. GET, POST
 * and PUT log the address and then go through SendHTTPRequest, which settles the header names
 * first. The status is dropped on the way, so a 404 reply comes back as a success.
 */
#include "worker/ruskel/common/http_helpers.h"

#include <cctype>

#include "platform/http/client.h"
#include "worker/ruskel/common/logger.h"

namespace corvex::worker::ruskel::common {
namespace {

constexpr const char* kJsonType = "application/json; charset=UTF-8";

}  // namespace

// The flag upper holds at the start and after each hyphen, so "x-request-ID" becomes
// "X-Request-Id".
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // toupper and tolower are undefined for negative values, which a plain char may hold.
    unsigned char u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

Expected<std::string> SendHTTPRequest(std::string_view method, const std::string& url,
                                      std::string_view body,
                                      const std::map<std::string, std::string>& headers) {
  std::map<std::string, std::string> canonical;
  // Names differing only in case share one key, and the last in byte order wins: "accept" replaces
  // "Accept".
  for (const auto& [name, value] : headers) canonical[CanonicalHeaderKey(name)] = value;
  http::RequestOptions options;
  options.headers.assign(canonical.begin(), canonical.end());
  options.body = body;
  auto reply = http::Send(method, url, options);
  if (!reply) return Fail(reply.error());
  return std::move(reply->body);
}

Expected<std::string> GET(const std::string& url) {
  Logger().Infof("GET {}", url);
  return SendHTTPRequest("GET", url, "", {});
}

Expected<std::string> POST(const std::string& url, std::string_view body) {
  Logger().Infof("POST {}", url);
  return SendHTTPRequest("POST", url, body, {{"Content-Type", kJsonType}});
}

Expected<std::string> PUT(const std::string& url, std::string_view body) {
  Logger().Infof("PUT {}", url);
  return SendHTTPRequest("PUT", url, body, {{"Content-Type", kJsonType}});
}

}  // namespace corvex::worker::ruskel::common
