// The parts of an http, https, ws or wss URL that a client needs to connect.
//
//   "wss://node.example:8443/rpc/ws?x=1" -> scheme "wss", host "node.example", port "8443",
//                                           target "/rpc/ws?x=1"
//
// A missing port is the scheme's default (80 or 443); a missing path is "/". An IPv6
// host is written in brackets and given without them. User information ("user@") is
// refused, or with drop_user_info left out, so that what names the page (a "Referer") is
// its host alone. `authority` keeps host and port as the URL writes them, without the user
// information; HostHeader() is what a request's Host header carries.
//
// IsLoopbackOrigin: whether an "Origin" (or "Referer") value is an http or https URL whose
// host is loopback (net::IsLoopbackHost); "null", other schemes and URLs with user
// information are not.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace corvex::http {

struct Url {
  std::string scheme;  // lower case
  std::string host;
  std::string port;
  std::string target;
  std::string authority;  // "[::1]:8443", "node.example": as written
  bool secure() const { return scheme == "https" || scheme == "wss"; }
  // The host, bracketed when it is an IPv6 address, and ":port" unless the port is the
  // scheme's default.
  std::string HostHeader() const;
};

struct UrlOptions {
  bool drop_user_info = false;
};

Expected<Url> ParseUrl(std::string_view url, UrlOptions options = {});

bool IsLoopbackOrigin(std::string_view origin);

}  // namespace corvex::http
