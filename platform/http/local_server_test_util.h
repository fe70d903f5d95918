// LocalServer: an HTTP server on 127.0.0.1 with a free port, serving one handler on a task
// of its own until the object goes. For tests of clients and of the services a program
// calls (fakes answer from the handler). Test code only.
//
//   http::testutil::LocalServer fake([](auto& res, const auto& req, const auto&) { ... });
//   auto r = http::Get(fake.Url("/path"));
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/http/server.h"
#include "platform/net/tcp.h"
#include "platform/sync/task_group.h"

namespace corvex::http::testutil {

class LocalServer {
 public:
  explicit LocalServer(Handler handler) : server_(std::move(handler)) {
    auto l = net::TcpListener::Listen({"127.0.0.1", 0});
    EXPECT_TRUE(l.has_value()) << "the local server could not listen";
    if (!l) return;
    port_ = (*l)->addr().port;
    listener_ = std::move(*l);
    tasks_.Go([this] { (void)server_.Serve(std::move(listener_)); });
  }
  ~LocalServer() { server_.Stop(); }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  uint16_t port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  Server server_;
  uint16_t port_ = 0;
  std::unique_ptr<net::TcpListener> listener_;
  sync::TaskGroup tasks_;  // last: joined first
};

}  // namespace corvex::http::testutil
