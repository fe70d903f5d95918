// Post: one HTTP(S) POST with libcurl, answered with the status code and the body.
//
// No time limit of its own; HTTPS trusts the system's certificate store and checks the
// host name. A body longer than kMaxResponseBody fails, so a hostile server cannot
// exhaust memory. Transport failures come back as "http: POST <url>: <reason>".
//
// Thread safety: any number of threads may post at once (one easy handle per call).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace corvex::http {

inline constexpr size_t kMaxResponseBody = size_t{64} << 20;

// What a POST brought back. (The server side's Response, in handler.h, is a Beast message.)
struct PostResult {
  long status = 0;
  std::string body;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

Expected<PostResult> Post(const std::string& url, const Headers& headers, std::string_view body);

}  // namespace corvex::http
