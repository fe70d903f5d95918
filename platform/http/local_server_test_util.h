// LocalServer: an HTTP server on 127.0.0.1 with a free port, serving one handler in a
// task of its own for the life of the object. For tests that need a peer speaking HTTP
// (a fake service, a capture server). Test code only.
#pragma once

#include <memory>
#include <string>

#include "platform/http/server.h"
#include "platform/net/tcp.h"
#include "platform/sync/task_group.h"

namespace corvex::http::testing_util {

class LocalServer {
 public:
  explicit LocalServer(Handler handler) : server_(std::move(handler)) {
    auto listener = net::TcpListener::Listen({"127.0.0.1", 0});
    if (!listener) return;
    port_ = (*listener)->addr().port;
    auto held = std::make_shared<std::unique_ptr<net::TcpListener>>(std::move(*listener));
    tasks_.Go([this, held] { (void)server_.Serve(std::move(*held)); });
  }
  ~LocalServer() { server_.Stop(); }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  Server server_;
  uint16_t port_ = 0;
  sync::TaskGroup tasks_;  // last: joined first
};

}  // namespace corvex::http::testing_util
