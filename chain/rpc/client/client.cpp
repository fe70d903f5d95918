#include "chain/rpc/client/client.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "chain/log/logger.h"
#include "chain/rpc/jsonrpc2/error.h"
#include "platform/http/client.h"
#include "platform/http/websocket_client.h"
#include "platform/rpc/client.h"

namespace corvex::rpc::client {
namespace {

const log::Entry& Logger() {
  static const log::Entry entry = log::Standard().WithField("prefix", "rpc");
  return entry;
}

// The error object's text: the code in decimal, ": " and the message. Missing or
// mistyped members count as 0 and "".
std::string ErrorText(const nlohmann::json& err) {
  int64_t code = 0;
  std::string message;
  if (auto c = err.find("code"); c != err.end() && c->is_number()) {
    code = c->is_number_float() ? static_cast<int64_t>(c->get<double>()) : c->get<int64_t>();
  }
  if (auto m = err.find("message"); m != err.end() && m->is_string())
    message = m->get<std::string>();
  return std::to_string(code) + ": " + message;
}

// ctx, or a child of it with kDefaultCallLimit when it has no deadline.
std::pair<sync::Context, sync::CancelFunc> WithCallLimit(const sync::Context& ctx) {
  if (ctx.Deadline()) return sync::WithCancel(ctx);
  return sync::WithTimeout(ctx, kDefaultCallLimit);
}

// The time left before the context's deadline, as the transport's own time limit; its
// error when it has already ended. The limit runs a little past the deadline, so that a
// call it ends has met the deadline by every clock (the caller tells a call that ran out
// of time from one that failed by the deadline).
Expected<std::chrono::milliseconds> Left(const sync::Context& ctx) {
  if (ctx.Done()) return Fail(ctx.Err());
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*ctx.Deadline() - sync::Clock::now());
  return std::max(left, std::chrono::milliseconds(0)) + std::chrono::milliseconds(20);
}

}  // namespace

const Error ErrResponseError("rpc client: the response carries an error object");

Expected<HTTPClient::Exchange> HTTPClient::Post(const sync::Context& ctx, const std::string& method,
                                                const nlohmann::json& params) {
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = next_id_++;
  }
  nlohmann::ordered_json req;
  req["jsonrpc"] = "2.0";
  req["method"] = method;
  if (params.is_array() && !params.empty()) req["params"] = params;
  req["id"] = id;
  std::string body = req.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto [call, cancel] = WithCallLimit(ctx);
  auto left = Left(call);
  if (!left) {
    cancel();
    return Fail(left.error());
  }
  auto res =
      http::Send("POST", url_,
                 {.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
                  .body = body,
                  .timeout = *left,
                  .ctx = &call});
  cancel();
  if (!res) return Fail(res.error());
  auto parsed = nlohmann::json::parse(res->body, nullptr, false);
  if (parsed.is_discarded()) {
    return Fail("rpc client: the response is not JSON (HTTP status " + std::to_string(res->status) +
                ")");
  }
  if (!parsed.is_object())
    return Fail("rpc client: the response is not a JSON-RPC response object");
  if (auto err = parsed.find("error"); err != parsed.end() && !err->is_null()) {
    if (!err->is_object()) return Fail("rpc client: the response's error is not an object");
    return Fail(Error::OfKind(ErrResponseError, ErrorText(*err)));
  }
  return Exchange{std::move(res->body), std::move(parsed)};
}

Status HTTPClient::Call(const sync::Context& ctx, const std::string& method,
                        const nlohmann::json& params, netrpc::Value* result) {
  auto ex = Post(ctx, method, params);
  if (!ex) return Fail(ex.error());
  auto r = ex->body.find("result");
  if (r == ex->body.end() || r->is_null() || result == nullptr) return {};
  return result->Decode(*r);
}

Expected<std::string> HTTPClient::CallForBody(const std::string& method,
                                              const nlohmann::json& params,
                                              const sync::Context& ctx) {
  auto ex = Post(ctx, method, params);
  if (!ex) return Fail(ex.error());
  return std::move(ex->text);
}

// One websocket connection and the calls it let down.
struct WSClient::Conn {
  std::shared_ptr<jsonrpc2::Client> client;
  std::atomic<int> abandoned{0};
};

Expected<std::shared_ptr<WSClient::Conn>> WSClient::Connect(const std::string& url,
                                                            const sync::Context& ctx) {
  auto [dial, cancel] = sync::WithTimeout(ctx, kDialLimit);
  auto stream = http::DialWebSocket(url, url, dial);
  cancel();
  if (!stream) return Fail(stream.error());
  auto conn = std::make_shared<Conn>();
  conn->client = std::shared_ptr<jsonrpc2::Client>(jsonrpc2::NewClient(std::move(*stream)));
  return conn;
}

Expected<std::unique_ptr<WSClient>> WSClient::Dial(std::string url) {
  auto c = Connect(url, sync::Context::Background());
  if (!c) return Fail(c.error());
  std::unique_ptr<WSClient> out(new WSClient(std::move(url)));
  out->conn_ = std::move(*c);
  return out;
}

std::shared_ptr<WSClient::Conn> WSClient::Current() {
  std::lock_guard<std::mutex> lock(mu_);
  return conn_;
}

Expected<std::shared_ptr<WSClient::Conn>> WSClient::Redial(const std::shared_ptr<Conn>& stale,
                                                           const sync::Context& ctx) {
  // Registered before the lock is taken: a context that has already ended runs it at once.
  auto wake = ctx.OnCancel([this] {
    std::lock_guard<std::mutex> lock(mu_);
    dialled_.notify_all();
  });
  std::shared_ptr<Conn> replaced;  // let go once the lock is released
  auto out = [&]() -> Expected<std::shared_ptr<Conn>> {
    std::unique_lock<std::mutex> lock(mu_);
    dialled_.wait(lock, [&] { return !dialing_ || ctx.Done(); });
    if (dialing_) return Fail(ctx.Err());
    if (conn_ != stale) return conn_;  // another call has dialled again since
    dialing_ = true;
    lock.unlock();
    // Other calls keep using the connection they hold while this one dials.
    auto fresh = Connect(url_, ctx);
    lock.lock();
    dialing_ = false;
    dialled_.notify_all();
    if (!fresh) return Fail(fresh.error());
    replaced = std::exchange(conn_, std::move(*fresh));
    return conn_;
  }();
  ctx.RemoveOnCancel(wake);
  return out;
}

namespace {

// The reply record a websocket call hands the connection: it passes the answer on to the
// caller's record for as long as the caller waits, and drops it once the caller has gone,
// so that an answer coming after the deadline touches nothing of the caller's.
class ForwardingReply : public netrpc::Value {
 public:
  explicit ForwardingReply(netrpc::Value* target) : target_(target) {}
  Status Decode(const nlohmann::json& v) override {
    std::lock_guard<std::mutex> lock(mu_);
    return target_ ? target_->Decode(v) : Status();
  }
  Expected<nlohmann::json> Encode() const override {
    return Fail(std::string("rpc: a forwarded reply is not encoded"));
  }
  std::optional<std::string> Text() const override { return std::nullopt; }
  netrpc::WithContext* context_target() override { return nullptr; }
  void Detach() {
    std::lock_guard<std::mutex> lock(mu_);
    target_ = nullptr;
  }

 protected:
  void* Get(const std::type_info&) override { return nullptr; }

 private:
  std::mutex mu_;
  netrpc::Value* target_;
};

}  // namespace

Status WSClient::CallOn(Conn& conn, const sync::Context& ctx, const std::string& method,
                        const nlohmann::json& params, netrpc::Value* result) {
  auto [call, cancel] = WithCallLimit(ctx);
  auto reply = std::make_shared<ForwardingReply>(result);
  auto pending = conn.client->Go(method, params, reply);
  Status st = pending->Wait(call);
  cancel();
  reply->Detach();
  if (!st && !pending->Done() && ++conn.abandoned >= kMaxAbandonedCalls) {
    // The endpoint has stopped answering: give the connection up, and with it the calls
    // still waiting on it.
    (void)conn.client->Close();
  }
  return st;
}

Status WSClient::Call(const sync::Context& ctx, const std::string& method,
                      const nlohmann::json& params, netrpc::Value* result) {
  std::shared_ptr<Conn> c = Current();
  Status st = CallOn(*c, ctx, method, params, result);
  if (st || !st.error().Is(netrpc::ErrShutdown)) return st;
  auto fresh = Redial(c, ctx);
  if (!fresh) return Fail(fresh.error());
  return CallOn(**fresh, ctx, method, params, result);
}

bool IsWebSocketURL(const std::string& url) {
  return url.size() >= 3 && url.compare(url.size() - 3, 3, "/ws") == 0;
}

Expected<std::shared_ptr<Client>> DialClient(const std::string& url) {
  if (!IsWebSocketURL(url)) return std::shared_ptr<Client>(std::make_shared<HTTPClient>(url));
  auto ws = WSClient::Dial(url);
  if (!ws) return Fail(ws.error());
  return std::shared_ptr<Client>(std::move(*ws));
}

std::shared_ptr<Client> NewClient(const std::string& url) {
  auto c = DialClient(url);
  if (!c) Logger().Fatal("Failed to connect to the chain RPC endpoint", {{"err", c.error()}});
  return std::move(*c);
}

}  // namespace corvex::rpc::client
