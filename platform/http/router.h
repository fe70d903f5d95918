// Router: an http::Handler that hands each request to the first route whose path pattern
// matches the request's path, with the pattern's variables in RequestInfo::vars.
//
// A pattern is literal text with variables "{name}"; a variable matches one or more
// characters of one path segment (never "/"), and the longest such text that lets the
// rest of the pattern match:
//
//   "/stream/{streamid}.m3u8"   matches "/stream/0xab.m3u8" with streamid "0xab", and
//                               "/stream/a.m3u8.m3u8" with streamid "a.m3u8";
//                               not "/stream/.m3u8" nor "/stream/a/b.m3u8"
//
// The path is the request target up to any "?" or "#", compared byte for byte (no
// percent-decoding). Requests of every method are routed. A request that no route
// matches gets 404 with the plain-text body "404 page not found".
//
// Thread safety: add routes (Handle) before serving; then any number of threads may call
// ServeHTTP at once. The handlers are called on the caller's thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/handler.h"

namespace corvex::http {

class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Fails with "http: bad route pattern: <pattern>" when a "{" has no "}", a variable has
  // no name, or a name holds "{" or "/".
  Status Handle(std::string_view pattern, Handler handler);
  void ServeHTTP(Response& res, const Request& req, const RequestInfo& info) const;

 private:
  struct Token {
    bool variable = false;
    std::string text;  // the literal, or the variable's name
  };
  struct Route {
    std::vector<Token> tokens;
    Handler handler;
  };
  static bool Match(const std::vector<Token>& tokens, size_t i, std::string_view path, size_t pos,
                    std::map<std::string, std::string, std::less<>>* vars);

  std::vector<Route> routes_;
};

// The router's answer to a path no route matches.
void NotFound(Response& res);

}  // namespace corvex::http
