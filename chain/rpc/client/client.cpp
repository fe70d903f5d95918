#include "chain/rpc/client/client.h"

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

}  // namespace

const Error ErrResponseError("rpc client: the response carries an error object");

Expected<HTTPClient::Exchange> HTTPClient::Post(const std::string& method,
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
  auto res =
      http::Post(url_, {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
                 req.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!res) return Fail(res.error());
  auto body = nlohmann::json::parse(res->body, nullptr, false);
  if (body.is_discarded()) {
    return Fail("rpc client: the response is not JSON (HTTP status " + std::to_string(res->status) +
                ")");
  }
  if (!body.is_object()) return Fail("rpc client: the response is not a JSON-RPC response object");
  if (auto err = body.find("error"); err != body.end() && !err->is_null()) {
    if (!err->is_object()) return Fail("rpc client: the response's error is not an object");
    return Fail(Error::OfKind(ErrResponseError, ErrorText(*err)));
  }
  return Exchange{std::move(res->body), std::move(body)};
}

Status HTTPClient::Call(const std::string& method, const nlohmann::json& params,
                        netrpc::Value* result) {
  auto ex = Post(method, params);
  if (!ex) return Fail(ex.error());
  auto r = ex->body.find("result");
  if (r == ex->body.end() || r->is_null() || result == nullptr) return {};
  return result->Decode(*r);
}

Expected<std::string> HTTPClient::CallForBody(const std::string& method,
                                              const nlohmann::json& params) {
  auto ex = Post(method, params);
  if (!ex) return Fail(ex.error());
  return std::move(ex->text);
}

Expected<std::shared_ptr<jsonrpc2::Client>> WSClient::Connect(const std::string& url) {
  auto stream = http::DialWebSocket(url, url);
  if (!stream) return Fail(stream.error());
  return std::shared_ptr<jsonrpc2::Client>(jsonrpc2::NewClient(std::move(*stream)));
}

Expected<std::unique_ptr<WSClient>> WSClient::Dial(std::string url) {
  auto c = Connect(url);
  if (!c) return Fail(c.error());
  std::unique_ptr<WSClient> out(new WSClient(std::move(url)));
  out->client_ = std::move(*c);
  return out;
}

Status WSClient::Call(const std::string& method, const nlohmann::json& params,
                      netrpc::Value* result) {
  std::shared_ptr<jsonrpc2::Client> c;
  {
    std::lock_guard<std::mutex> lock(mu_);
    c = client_;
  }
  Status st = c->Call(method, params, result);
  if (st || !st.error().Is(netrpc::ErrShutdown)) return st;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (client_ == c) {  // no other call has dialled again since
      auto fresh = Connect(url_);
      if (!fresh) return Fail(fresh.error());
      client_ = std::move(*fresh);
    }
    c = client_;
  }
  return c->Call(method, params, result);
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
