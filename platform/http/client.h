// The HTTP(S) client: one request with libcurl, answered with the status code and the body.
//
// No time limit unless the call gives one; HTTPS trusts the system's certificate store and
// checks the host name; only http and https URLs are followed, and redirects are not. A
// body longer than kMaxResponseBody fails, so a hostile server cannot exhaust memory
// (Download streams into a file and has no such cap). Transport failures come back as
// "http: <METHOD> <url>: <reason>"; an answer with any status, 500 included, is a Reply.
//
//   auto r = http::Get(url, {.timeout = std::chrono::seconds(30)});
//   auto up = http::SendForm("POST", url, {{.name = "input", .file = path}}, {});
//
// Thread safety: any number of threads may send at once (one easy handle per call).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace corvex::http {

inline constexpr size_t kMaxResponseBody = size_t{64} << 20;

// What a request brought back. (The server side's Response, in handler.h, is a Beast message.)
struct Reply {
  long status = 0;
  std::string body;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RequestOptions {
  Headers headers{};
  std::string_view body{};               // the request's body (POST, PUT ...)
  std::chrono::milliseconds timeout{0};  // the whole exchange; 0: no limit
};

// Any method ("GET", "POST", "PUT", "DELETE" ...).
Expected<Reply> Send(std::string_view method, const std::string& url,
                     const RequestOptions& options = {});
Expected<Reply> Get(const std::string& url, const RequestOptions& options = {});
Expected<Reply> Post(const std::string& url, const Headers& headers, std::string_view body);

// One part of a multipart/form-data body: a text field, or a file read from disk as the
// request is sent (file set; filename defaults to the file's name).
struct FormPart {
  std::string name;
  std::string value{};
  std::filesystem::path file{};
  std::string filename{};
  std::string content_type{};
};
// A multipart/form-data request; options.body is ignored.
Expected<Reply> SendForm(std::string_view method, const std::string& url,
                         const std::vector<FormPart>& parts, const RequestOptions& options = {});

// GET into a file, which is created or truncated (0644 less the umask); the status is
// returned whatever it is, and the file then holds that answer's body. On a transport
// failure the partial file is removed.
Expected<long> Download(const std::string& url, const std::filesystem::path& dest,
                        const RequestOptions& options = {});

}  // namespace corvex::http
