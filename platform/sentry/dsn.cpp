/*
 * Cuts a DSN from left to right into scheme, public key, host, path prefix and project id, failing
 * at the first bad part, and joins those parts back into the envelope URL or a DSN.
 */
#include "platform/sentry/dsn.h"

#include <algorithm>
#include <cctype>

namespace corvex::sentry {
namespace {

tl::unexpected<Error> Invalid(std::string why) { return Fail("sentry: invalid DSN: " + why); }

bool AllDigits(std::string_view s) {
  // all_of holds for an empty range, so the empty id left by a path of "/" needs its own test.
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

std::string Dsn::EnvelopeUrl() const {
  return scheme + "://" + host + path + "/api/" + project_id + "/envelope/";
}

std::string Dsn::String() const {
  return scheme + "://" + public_key + "@" + host + path + "/" + project_id;
}

Expected<Dsn> ParseDsn(std::string_view text) {
  Dsn d;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return Invalid("no scheme");
  d.scheme = std::string(text.substr(0, sep));
  if (d.scheme != "http" && d.scheme != "https") return Invalid("scheme " + d.scheme);
  std::string_view rest = text.substr(sep + 3);
  if (auto q = rest.find_first_of("?#"); q != std::string_view::npos) rest = rest.substr(0, q);
  auto at = rest.find('@');
  auto slash = rest.find('/');
  // An '@' after the first slash belongs to the path and does not end a key.
  if (at == std::string_view::npos || (slash != std::string_view::npos && slash < at))
    return Invalid("no public key");
  std::string_view user = rest.substr(0, at);
  // Anything after a ':' is dropped; without a colon, npos takes the whole.
  d.public_key = std::string(user.substr(0, user.find(':')));
  if (d.public_key.empty()) return Invalid("empty public key");
  rest = rest.substr(at + 1);
  slash = rest.find('/');
  if (slash == std::string_view::npos) return Invalid("no project id");
  d.host = std::string(rest.substr(0, slash));
  if (d.host.empty()) return Invalid("no host");
  if (d.host.find_first_of(" \t\r\n\\") != std::string::npos) return Invalid("bad host");
  std::string_view path = rest.substr(slash);  // starts with "/"
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "/a/b/42" gives project id "42" and path "/a/b"; "/42" leaves the path empty, so EnvelopeUrl
  // doubles no slash.
  auto last = path.rfind('/');
  d.project_id = std::string(path.substr(last + 1));
  if (!AllDigits(d.project_id)) return Invalid("project id is not a number");
  d.path = std::string(path.substr(0, last));
  return d;
}

}  // namespace corvex::sentry
