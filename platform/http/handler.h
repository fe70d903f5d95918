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
#include <functional>
#include <map>
#include <string>

namespace corvex::http {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

struct RequestInfo {
  std::string remote_address;  // "ip:port" of the peer, as the server saw it
  // Path variables by name, as the router that dispatched the request matched them
  // (for the pattern "/stream/{streamid}.m3u8": "streamid").
  std::map<std::string, std::string, std::less<>> vars;
};

using Handler = std::function<void(Response& res, const Request& req, const RequestInfo& info)>;

}  // namespace corvex::http
