/*
 * Splits an address at its last colon, checks the brackets, and then, for SplitHostPort, reads the
 * port as a number. SplitHostPort takes the text form's result, so both share the same host rules
 * and errors.
 */
#include "platform/net/host_port.h"

#include <fmt/format.h>

#include <charconv>

namespace corvex::net {

namespace {

Error Bad(std::string_view hp, std::string_view why) {
  return Error(fmt::format("address {}: {}", hp, why));
}

}  // namespace

Expected<std::pair<std::string, std::string>> SplitHostPortText(std::string_view hp) {
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return Fail(Bad(hp, "missing port in address"));
  std::string_view host;
  if (!hp.empty() && hp.front() == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return Fail(Bad(hp, "missing ']' in address"));
    // The last colon must directly follow the bracket. "[::1]80" has its last colon inside the
    // brackets and an 8 after them, so the port is missing; "[::1]:80:90" has a colon there but a
    // later one too.
    if (end + 1 != colon) {
      return Fail(Bad(hp, end + 1 < hp.size() && hp[end + 1] == ':' ? "too many colons in address"
                                                                    : "missing port in address"));
    }
    host = hp.substr(1, end - 1);
    if (host.find('[') != std::string_view::npos) {
      return Fail(Bad(hp, "unexpected bracket in address"));
    }
  } else {
    host = hp.substr(0, colon);
    // "::1:80" splits into "::1" and "80"; the colons left in the host show an IPv6 address
    // without brackets.
    if (host.find(':') != std::string_view::npos) {
      return Fail(Bad(hp, "too many colons in address"));
    }
    if (host.find_first_of("[]") != std::string_view::npos) {
      return Fail(Bad(hp, "unexpected bracket in address"));
    }
  }
  std::string_view port = hp.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) {
    return Fail(Bad(hp, "unexpected bracket in address"));
  }
  return std::pair{std::string(host), std::string(port)};
}

Expected<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view hp) {
  auto split = SplitHostPortText(hp);
  if (!split) return Fail(split.error());
  const std::string& port = split->second;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // from_chars stops at the first non-digit, so p must have reached the end: "80x" is refused.
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || v > 65535) {
    return Fail(Bad(hp, "invalid port"));
  }
  return std::pair{std::move(split->first), static_cast<uint16_t>(v)};
}

}  // namespace corvex::net
