/*
 * Runs an HTTP handler on a runner's thread while the serving thread waits for its result, its
 * exception or the end of its context. ServeHTTP and the task share one Exchange, whose mutex
 * guards the outcome; the serving thread reads the private response only once done is set. Shared
 * ownership keeps that record alive for a task that finishes late. After a timeout, the request
 * body goes through MaskSecrets before it is logged.
 */
#include "chain/rpc/shell/timeout_handler.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <tuple>
#include <utility>

#include "chain/rpc/jsonrpc2/error.h"
#include "platform/config/secret_name.h"
#include "platform/net/host_port.h"

namespace corvex::rpc::shell {

namespace bhttp = boost::beast::http;

namespace {

// Works in place on the parsed tree. A member with a secret name loses its whole value, even an
// object or array, so nothing below it is visited.
void Mask(nlohmann::json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (config::IsSecretName(it.key())) {
        it.value() = std::string(config::kRedacted);
      } else {
        Mask(it.value());
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) Mask(e);
  }
}

}  // namespace

std::string MaskSecrets(std::string_view body) {
  // Empty text does not parse as JSON, so without this line it would come out as kRedacted.
  if (body.empty()) return "";
  if (body.size() > kMaxMaskedBody) return std::string(config::kRedacted);
  auto v = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::string(config::kRedacted);
  Mask(v);
  return jsonrpc2::Dump(v);
}

// One request's meeting point between the serving thread and the inner handler's task.
struct TimeoutHandler::Exchange {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool timed_out = false;
  std::exception_ptr panic;
  std::shared_ptr<const http::Request> req;
  http::RequestInfo info;
  http::Response res{bhttp::status::ok, 11};
};

TimeoutHandler::TimeoutHandler(ContextHandler inner, TaskRunner run,
                               std::chrono::nanoseconds timeout, const log::Entry& log,
                               std::string body, bool log_panics)
    : inner_(std::move(inner)),
      run_(std::move(run)),
      timeout_(timeout),
      log_(log),
      body_(std::move(body)),
      log_panics_(log_panics) {
  std::tie(base_, stop_) = sync::WithCancel(sync::Context::Background());
}

TimeoutHandler::~TimeoutHandler() { stop_(); }

void TimeoutHandler::ServeHTTP(http::Response& res, const http::Request& req,
                               const http::RequestInfo& info) {
  auto [deadline_ctx, cancel] = sync::WithTimeout(base_, timeout_);
  sync::Context ctx = test_ctx_ ? *test_ctx_ : deadline_ctx;
  // The budget of the lines this request can cause: its caller's address, without the port.
  auto host = net::SplitHostPortText(info.remote_address);
  const std::string caller = host ? host->first : info.remote_address;

  auto ex = std::make_shared<Exchange>();
  // The inner handler may outlive this call: it shares the request with the server, and
  // takes a copy only of one that nobody shares.
  ex->req = info.request ? info.request : std::make_shared<const http::Request>(req);
  ex->info = info;
  ex->res.version(req.version());
  // Taking the mutex before notifying closes the gap between the waiter's look at ctx.Done() and
  // its sleep; a cancellation landing there would otherwise wake nobody.
  auto wake = ctx.OnCancel([ex] {
    std::lock_guard<std::mutex> lock(ex->mu);
    ex->cv.notify_all();
  });

  bool taken = run_(info, [this, ex, ctx, caller] {
    // A task that waited past its request's end has no one to answer.
    if (ctx.Done()) return;
    try {
      inner_(ex->res, *ex->req, ex->info, ctx);
    } catch (const std::exception& e) {
      if (log_panics_) {
        log_.Limited(caller).Errorf("Panicked when processing http request: {}", e.what());
      }
      std::lock_guard<std::mutex> lock(ex->mu);
      ex->panic = std::current_exception();
      ex->cv.notify_all();
      return;
    } catch (...) {
      std::lock_guard<std::mutex> lock(ex->mu);
      ex->panic = std::current_exception();
      ex->cv.notify_all();
      return;
    }
    std::lock_guard<std::mutex> lock(ex->mu);
    ex->done = true;
    ex->cv.notify_all();
  });

  std::unique_lock<std::mutex> lock(ex->mu);
  // The condition is tested before sleeping, so an outcome that came earlier is not missed. A
  // refused task will never signal, hence no wait for it.
  if (taken) ex->cv.wait(lock, [&] { return ex->done || ex->panic || ctx.Done(); });
  // Tested before the timeout branch, so an answer completed just as the deadline passes is still
  // sent.
  if (ex->done) {
    // Erasing all names before inserting any keeps repeated headers: with two Set-Cookie fields, a
    // single combined loop would erase the first while adding the second.
    for (const auto& f : ex->res) res.erase(f.name_string());
    for (const auto& f : ex->res) res.insert(f.name_string(), f.value());
    res.result(ex->res.result_int());
    res.body() = std::move(ex->res.body());
  } else if (ex->panic) {
    std::exception_ptr p = ex->panic;
    lock.unlock();
    ctx.RemoveOnCancel(wake);
    cancel();
    std::rethrow_exception(p);
  } else {
    ex->timed_out = true;
    res.result(bhttp::status::service_unavailable);
    res.body() = body_.empty() ? std::string(kTimeoutBody) : body_;
    // The response is settled by now, so masking and logging need not hold up a late task that
    // wants the lock.
    lock.unlock();
    if (!taken) {
      log_.Limited(caller).Warn("HTTP request refused: too many requests in progress",
                                {{"remote", info.remote_address}});
    } else {
      std::string shown = MaskSecrets(req.body());
      if (shown.size() > kMaxLoggedBody) {
        // The size shown is the original body's, not the masked text's.
        shown = shown.substr(0, kMaxLoggedBody) + "... (" + std::to_string(req.body().size()) +
                " bytes)";
      }
      log_.Limited(caller).Errorf("HTTP request timed out: requestBody={}", jsonrpc2::Quote(shown));
    }
  }
  if (lock.owns_lock()) lock.unlock();
  ctx.RemoveOnCancel(wake);
  cancel();
}

}  // namespace corvex::rpc::shell
