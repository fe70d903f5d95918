// Post: one HTTP(S) POST with libcurl, answered with the status code and the body.
//
// No time limit of its own; HTTPS trusts the system's certificate store and checks the
// host name. A body longer than kMaxResponseBody fails, so a hostile server cannot
// exhaust memory. Transport failures come back as "http: POST <url>: <reason>".
//
// Thread safety: any number of threads may post at once (one easy handle per call).
#pragma once

#include <chrono>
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

// Per-call settings of a POST.
struct PostOptions {
  // The whole request (connecting, sending, reading the answer) must end within this
  // time, else it fails with curl's time-out reason; zero for no limit.
  std::chrono::milliseconds timeout{0};
};
Expected<PostResult> Post(const std::string& url, const Headers& headers, std::string_view body,
                          const PostOptions& options);

}  // namespace corvex::http
