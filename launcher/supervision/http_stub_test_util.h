// HttpStub: an HTTP server on 127.0.0.1 (free port, http::testutil::LocalServer) that keeps
// every request it is sent and answers as the test says. Test code only.
//
//   HttpStub stub([](const http::Request&) { return HttpStub::Answer{200, "{}"}; });
//   CallSomething(stub.url());
//   EXPECT_EQ(stub.requests()[0].body, ...);
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/local_server_test_util.h"

namespace corvex::launcher::supervision::testutil {

class HttpStub {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };
  struct Seen {
    std::string target, body, content_type, accept;
  };

  explicit HttpStub(std::function<Answer(const http::Request&)> answer)
      : answer_(std::move(answer)) {}
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  uint16_t port() const { return server_.port(); }
  std::string url(const std::string& path = "/") const { return server_.Url(path); }
  std::vector<Seen> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  void Serve(http::Response& res, const http::Request& req) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back({std::string(req.target()), req.body(),
                       std::string(req[boost::beast::http::field::content_type]),
                       std::string(req[boost::beast::http::field::accept])});
    }
    Answer a = answer_(req);
    res.result(static_cast<unsigned>(a.status));
    res.body() = a.body;
  }

  std::function<Answer(const http::Request&)> answer_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  http::testutil::LocalServer server_{
      [this](http::Response& res, const http::Request& req, const http::RequestInfo&) {
        Serve(res, req);
      }};  // last: stops first
};

}  // namespace corvex::launcher::supervision::testutil
