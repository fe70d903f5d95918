/*
 * Splits URL text into the parts a client connects with, and builds the Host header back from
 * them. ParseUrl cuts from the outside in: scheme, then target, then user information, then host
 * and port, each step working on what the one before left. IsLoopbackOrigin relies on its refusals
 * to turn away malformed origins.
 */
#include "platform/http/url.h"

#include <algorithm>
#include <cctype>

#include "platform/net/loopback.h"

namespace corvex::http {

// Only an IPv6 host holds a colon here. Host "::1" with port "8443" gives "[::1]:8443"; "gw" with
// "80" under http gives just "gw".
std::string Url::HostHeader() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != (secure() ? "443" : "80")) out += ":" + port;
  return out;
}

Expected<Url> ParseUrl(std::string_view text, UrlOptions options) {
  auto bad = [&](const char* why) {
    return Fail("http: bad URL \"" + std::string(text) + "\": " + why);
  };
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad("no scheme");
  Url u;
  u.scheme = std::string(text.substr(0, sep));
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (u.scheme != "http" && u.scheme != "https" && u.scheme != "ws" && u.scheme != "wss") {
    return bad("unsupported scheme");
  }
  std::string_view rest = text.substr(sep + 3);
  // The authority ends at the first of these, so an '@' or ':' in the path or query is not taken
  // for part of it.
  size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // The fragment goes before the slash is added: "?q#f" becomes "?q", then "/?q", and a bare "#f"
  // becomes empty, then "/".
  if (size_t hash = u.target.find('#'); hash != std::string::npos) u.target.resize(hash);
  if (u.target.empty() || u.target[0] == '?') u.target.insert(0, "/");
  // The last '@' counts: "a@b@[::1]:1" leaves "[::1]:1".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (!options.drop_user_info) return bad("user information");
    authority.remove_prefix(at + 1);
  }
  u.authority = std::string(authority);
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("unclosed IPv6 host");
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad("text after the host");
      port = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return bad("no host");
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      port.size() > 5) {
    return bad("bad port");
  }
  u.port = port.empty() ? (u.secure() ? "443" : "80") : std::string(port);
  return u;
}

bool IsLoopbackOrigin(std::string_view origin) {
  auto url = ParseUrl(origin);
  return url && (url->scheme == "http" || url->scheme == "https") && net::IsLoopbackHost(url->host);
}

}  // namespace corvex::http
