// The render worker's plain HTTP calls: a request of any method whose reply body comes
// back whatever its status, so callers decode error replies themselves.
//
// No call has a time limit: a service that accepts a connection and never answers holds
// the calling thread. Errors come only from building the request and from the transport.
//
// Thread safety: free functions; any number of threads may call them at once.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace corvex::worker::ruskel::common {

// "content-type" -> "Content-Type": the form in which a header is sent.
std::string CanonicalHeaderKey(std::string_view name);

// Sends the request with each header once, under its canonical name, and gives the
// whole reply body.
Expected<std::string> SendHTTPRequest(std::string_view method, const std::string& url,
                                      std::string_view body,
                                      const std::map<std::string, std::string>& headers);

// Log "GET <url>" (and so on) at info level, then send. POST and PUT carry the one header
// Content-Type "application/json; charset=UTF-8".
Expected<std::string> GET(const std::string& url);
Expected<std::string> POST(const std::string& url, std::string_view body);
Expected<std::string> PUT(const std::string& url, std::string_view body);

}  // namespace corvex::worker::ruskel::common
