// The plain-HTTP exchanges with a LAN gateway: a device-description GET and the SOAP
// POSTs of the UPnP client. The request bytes are composed by the caller and sent as
// they stand (gateways are picky about them), over one connection that the request
// asks to close; the reply is read to its end.
//
// Replies are bounded: a body over kMaxGatewayReply bytes, or an exchange longer than
// the timeout, fails, so one misbehaving LAN device cannot hold up or swell the node.
//
// Thread safety: free functions, reentrant.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace corvex::p2p::netutil {

inline constexpr size_t kMaxGatewayReply = 1 << 20;
inline constexpr std::chrono::seconds kGatewayHttpTimeout{10};

// "http://host[:port][/target]" as http::ParseUrl reads it; the port defaults to 80 and
// the target to "/".
struct HttpUrl {
  std::string host;
  uint16_t port = 80;
  std::string target;
  // "host:port" as the Host header carries it (an IPv6 host in brackets, the port left
  // out when it is 80).
  std::string HostHeader() const;
};
Expected<HttpUrl> ParseHttpUrl(std::string_view url);

struct HttpReply {
  int status = 0;
  std::string body;
};

// Sends `request` to the URL's host and reads the reply (a Content-Length, chunked or
// until-close body).
Expected<HttpReply> HttpExchange(const HttpUrl& url, std::string_view request,
                                 std::chrono::milliseconds timeout = kGatewayHttpTimeout);

// ASCII lower case, and white space trimmed from both ends, for the gateways' texts.
std::string AsciiLower(std::string_view s);
std::string_view TrimSpace(std::string_view s);

// Parses a whole HTTP/1.x reply.
Expected<HttpReply> ParseHttpReply(std::string_view raw);

}  // namespace corvex::p2p::netutil
