// HttpStub: an HTTP server on 127.0.0.1 (free port) that keeps every request it is sent
// and answers as the test says. Test code only.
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

#include "platform/http/server.h"
#include "platform/net/tcp.h"
#include "platform/sync/task_group.h"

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
      : answer_(std::move(answer)),
        server_([this](http::Response& res, const http::Request& req, const http::RequestInfo&) {
          {
            std::lock_guard<std::mutex> lock(mu_);
            seen_.push_back({std::string(req.target()), req.body(),
                             std::string(req[boost::beast::http::field::content_type]),
                             std::string(req[boost::beast::http::field::accept])});
          }
          Answer a = answer_(req);
          res.result(static_cast<unsigned>(a.status));
          res.body() = a.body;
        }) {
    auto listener = net::TcpListener::Listen({"127.0.0.1", 0});
    EXPECT_TRUE(listener) << "the stub could not listen";
    if (!listener) return;
    port_ = (*listener)->addr().port;
    auto l = std::make_shared<std::unique_ptr<net::TcpListener>>(std::move(*listener));
    tasks_.Go([this, l] { (void)server_.Serve(std::move(*l)); });
  }
  ~HttpStub() { server_.Stop(); }
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<Seen> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  std::function<Answer(const http::Request&)> answer_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  http::Server server_;
  uint16_t port_ = 0;
  sync::TaskGroup tasks_;
};

}  // namespace corvex::launcher::supervision::testutil
