// "host:port" as configuration and peers write it: a name, an IPv4 address, or an IPv6
// address in brackets, then ":" and the port. The one reader of that form.
//
// SplitHostPortText: the host (without brackets) and the port's text, unread (it may be
// empty, or a service name for a resolver that takes one). SplitHostPort: the same with
// the port read as a TCP port, 0 to 65535 in decimal.
//
// Errors name the address: "address example.org: missing port in address", "address
// ::1:80: too many colons in address", "address [::1:80: missing ']' in address",
// "address a]b:1: unexpected bracket in address", "address a:http: invalid port".
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error/error.h"

namespace corvex::net {

Expected<std::pair<std::string, std::string>> SplitHostPortText(std::string_view hostport);
Expected<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view hostport);

}  // namespace corvex::net
