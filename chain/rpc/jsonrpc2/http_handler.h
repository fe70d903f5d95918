// HttpHandler: one JSON-RPC exchange per HTTP POST.
//
//   any method but POST                          -> 405, no body
//   media type other than "application/json"     -> 415, no body (parameters such as
//                                                   "; charset=utf-8" are allowed)
//   a request or batch in the body               -> 200 with the answer, also for errors
//   only notifications                           -> 204, no body
//
// Every answer carries "Content-Type: application/json". Text after the first JSON
// value of the body is ignored. The methods run on the calling thread (a batch's
// elements one after another) and see a context that carries the HTTP request, which
// HttpRequestFromContext gives back, the caller's netrpc::PeerInfo (peer address and
// "Origin" header), and the cancellation given to ServeHTTP (the request's deadline).
//
// Thread contract: ServeHTTP may be called by any number of threads at once. The server
// must outlive the handler.
#pragma once

#include <boost/beast/http.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/rpc/call_context.h"
#include "platform/rpc/server.h"
#include "platform/sync/context.h"

namespace corvex::rpc::jsonrpc2 {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// What a method may learn of the HTTP request that carried its call.
struct HttpRequestInfo {
  std::string method;
  std::string target;
  std::string remote_address;  // "ip:port" of the peer, as the server gave it
  std::vector<std::pair<std::string, std::string>> headers;
};

class HttpHandler {
 public:
  // `server` null: the process's default server.
  explicit HttpHandler(netrpc::Server* server = nullptr);

  // Fills `res` (status, headers, body) for `req`. `remote_address` is the peer's; the
  // calls end with `ctx`.
  void ServeHTTP(HttpResponse& res, const HttpRequest& req, const std::string& remote_address = "",
                 const sync::Context& ctx = sync::Context::Background()) const;

 private:
  netrpc::Server* server_;
};

std::shared_ptr<const HttpRequestInfo> HttpRequestFromContext(const netrpc::CallContext& ctx);

// The media type of a Content-Type value, lower-cased and without parameters; empty
// when the value cannot be parsed.
std::string MediaType(std::string_view content_type);

}  // namespace corvex::rpc::jsonrpc2
