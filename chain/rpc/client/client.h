// The chain RPC client: JSON-RPC 2.0 calls to a remote chain node's service, over HTTP
// or over one websocket connection, chosen by the endpoint URL.
//
//   auto client = rpc::client::NewClient("https://chain.example/rpc");
//   netrpc::ValueOf<GetAccountResult> out;
//   Status st = client->Call("corvex.GetAccount", nlohmann::json::array({args}), &out);
//
// HTTPClient: one POST per call with "Content-Type" and "Accept" both
// "application/json" and the body {"jsonrpc":"2.0","method":..,"params":[..],"id":n}
// ("params" left out when the list is empty; ids count up from 0). The HTTP status is
// not looked at: a body that is no JSON-RPC response fails with the reader's error, an
// error object fails with "<code>: <message>", and otherwise the result is decoded into
// the target (a null or missing result leaves it as it was).
//
// WSClient: the JSON-RPC codec's client over a websocket dialled with the URL itself as
// the origin. A call that fails with "connection is shut down" (the connection ended
// before the call was sent) dials again once and repeats the call on the new
// connection; a failed dial is returned. Every other outcome, a call cut off by the end
// of the connection among them ("unexpected EOF"), is returned unchanged. Calls that
// meet a shut-down connection together share one new connection: one of them dials,
// outside every lock, and the others wait for it (each for as long as its own context
// lets it). A connection on which kMaxAbandonedCalls calls went unanswered past their
// deadlines is closed, so that an endpoint that stops answering costs a bounded number
// of waiting records; the next call dials again.
//
// Every call ends with its context (cancelled, or its deadline passed: the call fails
// with the context's error, or with the HTTP client's time-out); a context without a
// deadline is given kDefaultCallLimit. Every dial is bounded by kDialLimit as well.
//
// Thread safety: Call may be made by any number of threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "chain/rpc/jsonrpc2/client.h"
#include "platform/error/error.h"
#include "platform/rpc/value.h"
#include "platform/sync/context.h"

namespace corvex::rpc::client {

// The time a call whose context has no deadline of its own may take.
inline constexpr std::chrono::seconds kDefaultCallLimit{60};
// The time a websocket dial may take.
inline constexpr std::chrono::seconds kDialLimit{10};
// Calls that may go unanswered on one websocket connection before it is given up.
inline constexpr int kMaxAbandonedCalls = 32;

class Client {
 public:
  virtual ~Client() = default;
  // params: a JSON array, the call's parameter list. result may be null when the result
  // is not wanted; it is not touched once the call has returned. The call ends with ctx.
  virtual Status Call(const sync::Context& ctx, const std::string& method,
                      const nlohmann::json& params, netrpc::Value* result) = 0;
  // A call that nothing but kDefaultCallLimit ends.
  Status Call(const std::string& method, const nlohmann::json& params, netrpc::Value* result) {
    return Call(sync::Context::Background(), method, params, result);
  }
};

class HTTPClient final : public Client {
 public:
  explicit HTTPClient(std::string url) : url_(std::move(url)) {}
  using Client::Call;
  Status Call(const sync::Context& ctx, const std::string& method, const nlohmann::json& params,
              netrpc::Value* result) override;
  // As Call, but gives the response body's text once it has passed Call's checks (a
  // JSON-RPC response object without an error), for a caller that reads the result in a
  // form of its own: numbers as written, for one.
  Expected<std::string> CallForBody(const std::string& method, const nlohmann::json& params,
                                    const sync::Context& ctx = sync::Context::Background());
  const std::string& url() const { return url_; }

 private:
  struct Exchange {
    std::string text;     // the body as it came
    nlohmann::json body;  // parsed: an object without an error
  };
  Expected<Exchange> Post(const sync::Context& ctx, const std::string& method,
                          const nlohmann::json& params);

  const std::string url_;
  std::mutex mu_;  // guards next_id_
  uint64_t next_id_ = 0;
};

class WSClient final : public Client {
 public:
  // Dials the URL; the dial's error when it fails.
  static Expected<std::unique_ptr<WSClient>> Dial(std::string url);
  using Client::Call;
  Status Call(const sync::Context& ctx, const std::string& method, const nlohmann::json& params,
              netrpc::Value* result) override;
  const std::string& url() const { return url_; }

 private:
  struct Conn;

  explicit WSClient(std::string url) : url_(std::move(url)) {}
  static Expected<std::shared_ptr<Conn>> Connect(const std::string& url, const sync::Context& ctx);
  std::shared_ptr<Conn> Current();
  // The connection that replaces `stale`: dialled now, or by another call meanwhile.
  Expected<std::shared_ptr<Conn>> Redial(const std::shared_ptr<Conn>& stale,
                                         const sync::Context& ctx);
  static Status CallOn(Conn& conn, const sync::Context& ctx, const std::string& method,
                       const nlohmann::json& params, netrpc::Value* result);

  const std::string url_;
  std::mutex mu_;  // guards conn_ and dialing_
  std::condition_variable dialled_;
  std::shared_ptr<Conn> conn_;
  bool dialing_ = false;
};

// The kind of the failure of a call whose response carried an error object (its text is
// "<code>: <message>"), so that callers can tell it from a transport failure.
extern const Error ErrResponseError;

// Whether the URL names a websocket endpoint: its last three characters are "/ws"
// (case-sensitive).
bool IsWebSocketURL(const std::string& url);
// A WSClient (dialled at once) or an HTTPClient for the URL; a failed dial is returned.
Expected<std::shared_ptr<Client>> DialClient(const std::string& url);
// The same, ending the process with a fatal log line when the dial fails.
std::shared_ptr<Client> NewClient(const std::string& url);

}  // namespace corvex::rpc::client
