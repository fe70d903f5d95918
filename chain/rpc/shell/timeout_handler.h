// TimeoutHandler: a per-request deadline in front of an HTTP handler.
//
// The inner handler runs in a task of its own on a private response. When it returns in
// time, its headers (a header of the same name replacing the outer one), status and
// body become the answer. When the deadline passes first, the answer is status 503 with
// kTimeoutBody (or the body given), the inner handler's later output is dropped, and the
// error line "HTTP request timed out: requestBody=..." is logged with the request body
// quoted, the values of members that name secrets (password, mnemonic, key, keystore...)
// masked. A handler that throws is logged (with its exception, when log_panics is set)
// and the exception is thrown again in the serving thread, so the HTTP server closes the
// connection without an answer. The inner handler is never stopped: after a timeout it
// runs to its end.
//
// Thread contract: ServeHTTP may be called from any number of threads. The destructor
// waits for inner handlers still running.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "chain/log/logger.h"
#include "platform/http/handler.h"
#include "platform/sync/context.h"
#include "platform/sync/task_group.h"

namespace corvex::rpc::shell {

// Exactly these 32 bytes, with a space after the first colon only.
inline constexpr std::string_view kTimeoutBody = R"({"error": {"message":"Timeout"}})";

class TimeoutHandler {
 public:
  // `log` must outlive the handler.
  TimeoutHandler(http::Handler inner, std::chrono::nanoseconds timeout, const log::Entry& log,
                 std::string body = "", bool log_panics = true);
  ~TimeoutHandler();
  TimeoutHandler(const TimeoutHandler&) = delete;
  TimeoutHandler& operator=(const TimeoutHandler&) = delete;

  void ServeHTTP(http::Response& res, const http::Request& req, const http::RequestInfo& info);

  // Ends the wait of every request now and later, as if its deadline had passed, so that a
  // server being stopped is not held up for the length of a deadline.
  void Stop() { stop_(); }

  // Tests: a context that stands in for every request's deadline (its end is the
  // timeout). Set before serving.
  void SetTestContext(sync::Context ctx) { test_ctx_ = std::move(ctx); }

 private:
  struct Exchange;

  const http::Handler inner_;
  const std::chrono::nanoseconds timeout_;
  const log::Entry& log_;
  const std::string body_;
  const bool log_panics_;
  std::optional<sync::Context> test_ctx_;
  sync::Context base_;  // every request's deadline derives from it
  sync::CancelFunc stop_;
  sync::TaskGroup tasks_;  // last: joined before the rest goes
};

// The body with the value of every JSON object member whose name names a secret
// (config::IsSecretName) replaced by config::kRedacted, at any depth, as compact JSON.
// A body that is no JSON text could hide a secret anywhere, so it gives kRedacted whole.
std::string MaskSecrets(std::string_view body);

}  // namespace corvex::rpc::shell
