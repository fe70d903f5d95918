// SplitHostPort: "host:port" (a name, an IPv4 address, or an IPv6 address in brackets) as
// its host and its TCP port, for dialling addresses that come from configuration. Errors
// name the address: "address example.org: missing port in address", "address ::1:80: too
// many colons in address", "address a:http: invalid port".
//
// Thread safety: a pure function.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error/error.h"

namespace corvex::net {

Expected<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view hostport);

}  // namespace corvex::net
