// The HTTP(S) client: one request with libcurl, answered with the status code and the body.
//
// No time limit unless the call gives one; HTTPS trusts the system's certificate store and
// checks the host name; only http and https URLs are followed, and redirects are not. A
// body longer than kMaxResponseBody fails, so a hostile server cannot exhaust memory
// (a body handed to on_body, and Download's, have no such cap). A cancelled context ends
// a request within about a second. Transport failures come back as
// "http: <METHOD> <url>: <reason>"; an answer with any status, 500 included, is a Reply.
// A failure after the final answer's head has arrived (the body broke off, timed out or
// was too large) also matches kErrBodyRead, so that callers can tell "no answer" from
// "an answer that could not be read".
//
//   auto r = http::Get(url, {.timeout = std::chrono::seconds(30)});
//   auto up = http::SendForm("POST", url, {{.name = "input", .file = path}}, {});
//
//   http::Session session;  // requests in a row, over the connection they keep open
//   for (const auto& f : files) session.SendForm("POST", url, {{.name = "input", .file = f}});
//
// Thread safety: any number of threads may send at once (one easy handle per call, or per
// Session).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/sync/context.h"

namespace corvex::http {

inline constexpr size_t kMaxResponseBody = size_t{64} << 20;

// The kind of a failure to read the body of an answer whose head arrived.
extern const Error kErrBodyRead;  // "http: the answer's body could not be read"

// What a request brought back. (The server side's Response, in handler.h, is a Beast message.)
struct Reply {
  long status = 0;
  std::string status_text;  // the final answer's code and reason phrase, "404 Not Found"
  std::string body;         // empty when RequestOptions::on_body took it
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RequestOptions {
  Headers headers{};
  std::string_view body{};               // the request's body (POST, PUT ...)
  std::chrono::milliseconds timeout{0};  // the whole exchange; 0: no limit
  bool follow_redirects = false;         // at most 10, http and https only
  // To the URL's host itself, whatever proxy the environment (http_proxy ...) names: for
  // hosts of the LAN, such as the Internet gateway.
  bool direct = false;
  const sync::Context* ctx = nullptr;    // when set, its cancellation ends the request
  // When set, called once with the final answer's status before any of its body.
  std::function<Status(long status, const std::string& status_text)> on_head{};
  // When set, the body goes here piece by piece instead of into the Reply. An error
  // returned by either callback ends the request and is its result.
  std::function<Status(std::string_view piece)> on_body{};
};

// Any method ("GET", "POST", "PUT", "DELETE" ...).
Expected<Reply> Send(std::string_view method, const std::string& url,
                     const RequestOptions& options = {});
Expected<Reply> Get(const std::string& url, const RequestOptions& options = {});
Expected<Reply> Post(const std::string& url, const Headers& headers, std::string_view body);

// One part of a multipart/form-data body: a text field (value), a file made of bytes in
// memory (value and filename), or a file read from disk as the request is sent (file set;
// filename defaults to the file's name).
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
// returned whatever it is, and the file then holds that answer's body (on_body is not
// used; on_head may refuse the answer). On any failure the partial file is removed.
Expected<long> Download(const std::string& url, const std::filesystem::path& dest,
                        const RequestOptions& options = {});

// Session: requests made one after another that share their connections. A connection
// that an answer left open is used again by the next request to the same host and port,
// so that a run of requests (the files of one upload) pays for one TCP handshake and keeps
// the window that the connection has grown; one that the server has closed meanwhile is
// replaced by a new one. Each request is otherwise the same as the free function of the
// same name (which runs in a session of its own), with its own options and time limit.
//
// Thread safety: one request at a time; a session may be handed between threads.
class Session {
 public:
  Session();
  ~Session();
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Expected<Reply> Send(std::string_view method, const std::string& url,
                       const RequestOptions& options = {});
  Expected<Reply> SendForm(std::string_view method, const std::string& url,
                           const std::vector<FormPart>& parts, const RequestOptions& options = {});
  Expected<long> Download(const std::string& url, const std::filesystem::path& dest,
                          const RequestOptions& options = {});

 private:
  struct Handle;  // libcurl's easy handle, which keeps the connections between requests
  std::unique_ptr<Handle> handle_;
};

}  // namespace corvex::http
