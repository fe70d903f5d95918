// TimeoutHandler: a per-request deadline in front of an HTTP handler.
//
// The inner handler runs in a task that the runner given puts on a thread (a bounded work
// queue), on a private response, with the request's deadline context: the calls it makes
// end when the deadline passes or Stop is called. When it returns in time, its headers (a
// header of the same name replacing the outer one), status and body become the answer. When
// the deadline passes first, the answer is status 503 with kTimeoutBody (or the body
// given), the inner handler's later output is dropped, and the error line "HTTP request
// timed out: requestBody=..." is logged with the request body quoted, the values of members
// that name secrets (password, mnemonic, key, keystore...) masked and the text cut at
// kMaxLoggedBody bytes. A request whose task the runner refuses is answered the same way at
// once, with the warning "HTTP request refused: too many requests in progress"; a task
// taken only after its request ended does not run the handler. A handler that throws is
// logged (with its exception, when log_panics is set) and the exception is thrown again in
// the serving thread, so the HTTP server closes the connection without an answer. Since
// callers can cause each of these lines, each caller's address spends a budget of the
// logger's (log::Entry::Limited).
//
// The inner handler reads the request the server shares (RequestInfo::request), so its
// body is never copied; only a request handed in without it is copied once.
//
// Thread contract: ServeHTTP may be called from any number of threads. The tasks given to
// the runner use the handler: whoever owns both ends them (stops and joins the queue)
// before the handler goes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "chain/log/logger.h"
#include "platform/http/handler.h"
#include "platform/sync/context.h"

namespace corvex::rpc::shell {

// Exactly these 32 bytes, with a space after the first colon only.
inline constexpr std::string_view kTimeoutBody = R"({"error": {"message":"Timeout"}})";

// The most of a timed-out request's body that its log line shows.
inline constexpr size_t kMaxLoggedBody = 4096;

// An HTTP handler that also takes the context its work must end with.
using ContextHandler = std::function<void(http::Response& res, const http::Request& req,
                                          const http::RequestInfo& info, const sync::Context& ctx)>;

// Puts the task serving a request from `info` on a thread; false when it refuses it (the
// task is then dropped unrun).
using TaskRunner = std::function<bool(const http::RequestInfo& info, std::function<void()> task)>;

class TimeoutHandler {
 public:
  // `log` must outlive the handler.
  TimeoutHandler(ContextHandler inner, TaskRunner run, std::chrono::nanoseconds timeout,
                 const log::Entry& log, std::string body = "", bool log_panics = true);
  ~TimeoutHandler();
  TimeoutHandler(const TimeoutHandler&) = delete;
  TimeoutHandler& operator=(const TimeoutHandler&) = delete;

  void ServeHTTP(http::Response& res, const http::Request& req, const http::RequestInfo& info);

  // Ends the wait of every request now and later, as if its deadline had passed, and the
  // contexts the inner handlers run with, so that a server being stopped is not held up
  // for the length of a deadline.
  void Stop() { stop_(); }

  // Tests: a context that stands in for every request's deadline (its end is the
  // timeout). Set before serving.
  void SetTestContext(sync::Context ctx) { test_ctx_ = std::move(ctx); }

 private:
  struct Exchange;

  const ContextHandler inner_;
  const TaskRunner run_;
  const std::chrono::nanoseconds timeout_;
  const log::Entry& log_;
  const std::string body_;
  const bool log_panics_;
  std::optional<sync::Context> test_ctx_;
  sync::Context base_;  // every request's deadline derives from it
  sync::CancelFunc stop_;
};

// The body with the value of every JSON object member whose name names a secret
// (config::IsSecretName) replaced by config::kRedacted, at any depth, as compact JSON.
// A body that is no JSON text could hide a secret anywhere, so it gives kRedacted whole,
// and so does one past kMaxMaskedBody, which is not parsed at all.
std::string MaskSecrets(std::string_view body);
inline constexpr size_t kMaxMaskedBody = size_t{1} << 20;

}  // namespace corvex::rpc::shell
