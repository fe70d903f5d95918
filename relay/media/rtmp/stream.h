// ByteStream: the connection under an RTMP Conn, and TcpConn/TcpListener, its POSIX TCP
// form with deadlines.
//
// A deadline covers reading and writing: a blocked Read or Write that passes it fails
// with kTimeout ("i/o timeout"). Close may be called from any thread and makes blocked
// calls on other threads return; every other method belongs to one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/error/error.h"

namespace corvex::relay::media::rtmp {

using Clock = std::chrono::steady_clock;

extern const Error kEOF;      // "EOF": the peer closed the connection
extern const Error kTimeout;  // "i/o timeout": the deadline passed
extern const Error kClosed;   // "use of closed network connection"

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte and at most n; kEOF at the end.
  virtual Expected<size_t> Read(uint8_t* dst, size_t n) = 0;
  // Writes all n bytes.
  virtual Status Write(const uint8_t* src, size_t n) = 0;
  // nullopt clears the deadline.
  virtual void SetDeadline(std::optional<Clock::time_point> t) = 0;
  virtual void Close() = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const = 0;
};

class TcpConn : public ByteStream {
 public:
  // Takes ownership of a connected socket.
  explicit TcpConn(int fd);
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Connects to host:port (numeric IPv4 address).
  static Expected<std::unique_ptr<TcpConn>> Dial(const std::string& host, uint16_t port);

  Expected<size_t> Read(uint8_t* dst, size_t n) override;
  Status Write(const uint8_t* src, size_t n) override;
  void SetDeadline(std::optional<Clock::time_point> t) override;
  void Close() override;
  std::string RemoteAddr() const override;
  std::string LocalAddr() const override;

 private:
  // Waits until the socket is ready for `events` or the deadline passes.
  Status Wait(short events);

  int fd_;
  std::mutex mu_;  // guards deadline_ and closed_
  std::optional<Clock::time_point> deadline_;
  bool closed_ = false;
};

class TcpListener {
 public:
  // Listens on host:port; port 0 picks a free one.
  static Expected<std::unique_ptr<TcpListener>> Listen(const std::string& host, uint16_t port);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  uint16_t port() const { return port_; }
  // Blocks for the next connection; fails once Close has been called.
  Expected<std::unique_ptr<TcpConn>> Accept();
  // Makes a blocked Accept return; safe from any thread.
  void Close();

 private:
  TcpListener(int fd, uint16_t port) : fd_(fd), port_(port) {}
  int fd_;
  uint16_t port_;
  std::mutex mu_;
  bool closed_ = false;
};

}  // namespace corvex::relay::media::rtmp
