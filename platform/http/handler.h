// Handler: the one shape of a server-side HTTP exchange in this code base.
//
// A handler fills `res` (status, headers, body) for `req`. `info` carries what the
// server and any router in front of it know of the request beyond its message: the
// peer's address and the path variables a router matched. The server that calls the
// handler owns all three for the length of the call.
//
// Thread contract: a server may call one handler from any number of threads at once;
// a handler that keeps state guards it itself.
#pragma once

#include <boost/beast/http.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

namespace corvex::http {

using Request = boost::beast::http::request<boost::beast::http::string_body>;

// An answer: Beast's response with a text body, which may instead share its body bytes with
// their owner (ShareBody). Shared bytes are written from where they are, so that one large
// body (a video segment) handed to many clients is not copied for each of them.
class Response : public boost::beast::http::response<boost::beast::http::string_body> {
 public:
  using Base = boost::beast::http::response<boost::beast::http::string_body>;
  using Base::Base;
  Response() = default;

  // The body becomes `bytes`, which *owner keeps alive at least as long as this answer
  // lives; the text body is cleared. Setting the text body afterwards (body()) does not undo
  // it: call ShareBody({}, {}) first.
  void ShareBody(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes) {
    body().clear();
    owner_ = std::move(owner);
    shared_ = bytes;
  }
  bool shares_body() const { return owner_ != nullptr; }
  // The bytes the answer carries: the shared ones, or the text body.
  std::span<const uint8_t> payload() const {
    if (shares_body()) return shared_;
    return {reinterpret_cast<const uint8_t*>(body().data()), body().size()};
  }

 private:
  std::shared_ptr<const void> owner_;
  std::span<const uint8_t> shared_;
};

struct RequestInfo {
  std::string remote_address;  // "ip:port" of the peer, as the server saw it
  // The request itself, shared: a handler whose work may outlive the call (it answers at a
  // deadline and leaves the work running) keeps it alive this way instead of copying its
  // body. Null when whoever called the handler does not own the request so.
  std::shared_ptr<const Request> request;
  // Path variables by name, as the router that dispatched the request matched them
  // (for the pattern "/stream/{streamid}.m3u8": "streamid").
  std::map<std::string, std::string, std::less<>> vars;
};

using Handler = std::function<void(Response& res, const Request& req, const RequestInfo& info)>;

}  // namespace corvex::http
