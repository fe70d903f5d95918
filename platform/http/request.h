// Send and GetStream: HTTP(S) requests of any method with libcurl, beside Post (client.h).
//
// Send takes a method, a URL, headers and a body and gives back the status, the status
// line's code and reason ("404 Not Found") and the whole body, whatever the status: an
// error reply is a reply, not a failure. GetStream hands a GET reply's status to the
// caller before any body byte and then streams the body, so a download can refuse a
// non-2xx reply before it creates its file.
//
// Neither has a time limit unless Send is given one; redirects are followed (at most 10); only http
// and https are spoken; HTTPS trusts the system's certificate store. Send's body is
// capped at kMaxResponseBody. Transport failures come back as
// "http: <METHOD> <url>: <reason>".
//
// Thread safety: any number of threads may send at once (one easy handle per call).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/http/client.h"

namespace corvex::http {

struct Reply {
  long status = 0;
  std::string status_text;  // the status code and its reason phrase, "404 Not Found"
  std::string body;
};

struct SendOptions {
  // Limit on the whole exchange; zero: none.
  std::chrono::seconds timeout{0};
};

Expected<Reply> Send(std::string_view method, const std::string& url, const Headers& headers,
                     std::string_view body, const SendOptions& options = {});

struct StreamHandler {
  // Called once, when the final reply's head is in and before its first body byte. An
  // error ends the transfer and is GetStream's result.
  std::function<Status(long status, const std::string& status_text)> on_head;
  // Called for each piece of the body; an error ends the transfer and is the result.
  std::function<Status(std::string_view chunk)> on_body;
};

Status GetStream(const std::string& url, const StreamHandler& handler);

}  // namespace corvex::http
