// LocalServer: an HTTP server on 127.0.0.1 with a free port, serving one handler on a task
// of its own until the object goes. For tests of clients and of the services a program
// calls (fakes answer from the handler). Test code only.
//
//   http::testutil::LocalServer fake([](auto& res, const auto& req, const auto&) { ... });
//   auto r = http::Get(fake.Url("/path"));
//
// CutShortServer: on 127.0.0.1 too, answers every request with a complete head that
// promises a longer body than it sends, then closes the connection: an answer whose body
// cannot be read.
//
// SilentServer: accepts every connection and never answers, nor reads, nor closes one
// until it goes: an endpoint that has stopped working without telling (an HTTP call, or
// a websocket handshake, that is never answered). It listens on 127.0.0.1, or on the host
// and port given (0: a free one); port() is 0 when it could not listen or take
// connections.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
    EXPECT_TRUE(tasks_.Go([this] { (void)server_.Serve(std::move(listener_)); }));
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

class CutShortServer {
 public:
  // `head` is the status line's code and reason ("200 OK").
  explicit CutShortServer(std::string head = "200 OK") : head_(std::move(head)) {
    auto l = net::TcpListener::Listen({"127.0.0.1", 0});
    EXPECT_TRUE(l.has_value()) << "the cut-short server could not listen";
    if (!l) return;
    port_ = (*l)->addr().port;
    listener_ = std::move(*l);
    EXPECT_TRUE(tasks_.Go([this] { Serve(); }));
  }
  ~CutShortServer() {
    if (listener_) listener_->Close();
  }
  CutShortServer(const CutShortServer&) = delete;
  CutShortServer& operator=(const CutShortServer&) = delete;

  uint16_t port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void Serve() {
    while (auto conn = listener_->Accept()) {
      // The whole request first (its head, then Content-Length bytes), so that the
      // client is not cut off while it still sends.
      std::string in;
      uint8_t buf[4096];
      size_t need = std::string::npos;
      while (need == std::string::npos || in.size() < need) {
        auto n = (*conn)->Read(buf);
        if (!n || *n == 0) break;
        in.append(reinterpret_cast<const char*>(buf), *n);
        if (size_t end = in.find("\r\n\r\n"); need == std::string::npos && end != in.npos) {
          std::string head = in.substr(0, end);
          std::transform(head.begin(), head.end(), head.begin(),
                         [](unsigned char c) { return std::tolower(c); });
          size_t length = 0;
          if (size_t at = head.find("content-length:"); at != head.npos)
            length = std::stoul(head.substr(at + 15));
          need = end + 4 + length;
        }
      }
      (void)(*conn)->Write("HTTP/1.1 " + head_ +
                           "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n"
                           "{\"status\":");
      (*conn)->Close();
    }
  }

  const std::string head_;
  uint16_t port_ = 0;
  std::unique_ptr<net::TcpListener> listener_;
  sync::TaskGroup tasks_;  // last: joined first
};

class SilentServer {
 public:
  explicit SilentServer(const std::string& host = "127.0.0.1", uint16_t port = 0) {
    auto l = net::TcpListener::Listen({host, port});
    EXPECT_TRUE(l.has_value()) << "the silent server could not listen";
    if (!l) return;
    host_ = host;
    port_ = (*l)->addr().port;
    listener_ = std::move(*l);
    auto taking = tasks_.Go([this] {
      while (auto conn = listener_->Accept()) {
        std::lock_guard<std::mutex> lock(mu_);
        held_.push_back(std::move(*conn));
      }
    });
    if (!taking) {
      ADD_FAILURE() << "the silent server got no thread: " << taking.error().message();
      port_ = 0;
    }
  }
  ~SilentServer() {
    if (listener_) listener_->Close();
    tasks_.Wait();
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  uint16_t port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://" + host_ + ":" + std::to_string(port_) + path;
  }
  std::string WsUrl() const { return "ws://" + host_ + ":" + std::to_string(port_) + "/ws"; }
  // Connections taken so far.
  size_t accepted() const {
    std::lock_guard<std::mutex> lock(mu_);
    return held_.size();
  }

 private:
  std::string host_;
  uint16_t port_ = 0;
  std::unique_ptr<net::TcpListener> listener_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<net::TcpConn>> held_;
  sync::TaskGroup tasks_;  // last: joined first
};

}  // namespace corvex::http::testutil
