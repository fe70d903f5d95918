// Transfer: one HTTP(S) request of any method with libcurl, with the options that Post
// (client.h) leaves out: a time limit for the whole request, redirects, a multipart form
// body, a body streamed to a callback instead of kept in memory, and cancellation.
//
//   http::Request req{.method = "POST", .url = url, .timeout = std::chrono::seconds(90)};
//   req.form.push_back({.field = "input", .filename = "720p.m3u8", .data = bytes});
//   auto reply = http::Transfer(req);             // reply->status, reply->body
//
// A form is sent as multipart/form-data with a boundary libcurl draws at random for each
// request; each part carries its field name, file name and content type. A body kept in
// memory longer than kMaxResponseBody fails the request, as in Post; a body handed to
// on_body has no such cap. Transport failures, a time limit passed, a cancelled context
// and a callback that refuses data come back as "http: <METHOD> <url>: <reason>". The
// status code is not judged: any answer is a reply.
//
// Thread safety: any number of threads may transfer at once (one easy handle per call).
// The callback runs on the calling thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/client.h"
#include "platform/sync/context.h"

namespace corvex::http {

// One part of a multipart form that holds a file's bytes.
struct FormFile {
  std::string field;
  std::string filename;
  std::string content_type = "application/octet-stream";
  std::string data;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Sent as it is, for methods other than GET; ignored when form holds a part.
  std::string body;
  // When not empty, the body is this multipart form (and its Content-Type header).
  std::vector<FormFile> form;
  // Limit for the whole request, connection included; zero means none.
  std::chrono::milliseconds timeout{0};
  bool follow_redirects = false;
  // When set, the reply body goes here piece by piece instead of into the reply; a false
  // return ends the request with an error.
  std::function<bool(std::string_view)> on_body;
};

struct Reply {
  long status = 0;
  std::string status_line;  // "HTTP/1.1 404 Not Found", for logs
  std::string body;         // empty when Request::on_body took it
};

// Runs the request to its end, or until ctx is cancelled (seen within about a second).
Expected<Reply> Transfer(const Request& request, const sync::Context& ctx = {});

}  // namespace corvex::http
