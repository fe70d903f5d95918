// A raw HTTP/1.1 client for the server's tests: it writes bytes as given and reads one
// answer (status, headers, body by Content-Length) with a deadline, so tests can speak
// keep-alive, pipelining and malformed requests exactly. Test code only.
#pragma once

#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/net/errors.h"
#include "platform/net/tcp.h"
#include "platform/sync/context.h"
#include "platform/testkit/testkit.h"

namespace corvex::http::testclient {

struct RawAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

class RawClient {
 public:
  // Connects to host:port; ok() is false when the connection was refused.
  explicit RawClient(uint16_t port, const std::string& host = "127.0.0.1") {
    auto c = net::Dial(sync::Context(), host, port, std::chrono::seconds(30));
    if (c) conn_ = std::move(*c);
  }
  bool ok() const { return conn_ != nullptr; }
  bool Send(const std::string& bytes) { return conn_ && conn_->Write(bytes).has_value(); }

  // The next answer, or nullopt when none came whole within `wait` or the connection
  // ended first.
  std::optional<RawAnswer> Read(std::chrono::milliseconds wait) {
    auto deadline = net::Clock::now() + wait;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(deadline)) return std::nullopt;
    }
    RawAnswer a;
    std::string head = buf_.substr(0, end);
    size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    if (status_line.size() < 12) return std::nullopt;
    a.status = std::stoi(status_line.substr(9, 3));
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        size_t v = line.find_first_not_of(' ', colon + 1);
        a.headers[name] = v == std::string::npos ? "" : line.substr(v);
      }
      pos = e + 2;
    }
    buf_.erase(0, end + 4);
    size_t length = 0;
    if (auto it = a.headers.find("content-length"); it != a.headers.end()) {
      length = std::stoul(it->second);
    }
    while (buf_.size() < length) {
      if (!Fill(deadline)) return std::nullopt;
    }
    a.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return a;
  }

  // Whether the server closed the connection (a read gives the end) within `wait`,
  // answers still unread skipped.
  bool ClosedWithin(std::chrono::milliseconds wait) {
    auto deadline = net::Clock::now() + wait;
    for (;;) {
      conn_->SetReadDeadline(deadline);
      uint8_t b[4096];
      auto n = conn_->Read(b);
      if (!n) return !n.error().Is(net::kErrTimeout);
      if (*n == 0) return true;
    }
  }
  void Close() { conn_->Close(); }
  net::TcpConn& conn() { return *conn_; }
  std::string& pending() { return buf_; }  // bytes read past the last answer

 private:
  bool Fill(net::Clock::time_point deadline) {
    conn_->SetReadDeadline(deadline);
    uint8_t b[4096];
    auto n = conn_->Read(b);
    if (!n || *n == 0) return false;
    buf_.append(reinterpret_cast<const char*>(b), *n);
    return true;
  }

  std::unique_ptr<net::TcpConn> conn_;
  std::string buf_;
};

// The system's python3 with the websockets module (Debian's python3-websockets), which
// may not be the first python3 on PATH; empty when there is none.
inline std::string PythonWithWebsockets() {
  for (std::string py : {"python3", "/usr/bin/python3"}) {
    if (testkit::Run({py, "-c", "import websockets"}, "", true).exit_code == 0) return py;
  }
  return "";
}

}  // namespace corvex::http::testclient
