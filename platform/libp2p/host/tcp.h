// TCP on blocking POSIX sockets: a connection (a ByteStream) and a listener.
//
// Thread safety: one reader and one writer may use a TcpConn at once; Shutdown may be called
// from any thread, and makes blocked reads and writes return (how a Context ends them).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/error/error.h"
#include "platform/libp2p/host/byte_stream.h"
#include "platform/libp2p/multiaddr.h"

namespace corvex::libp2p::host {

class TcpConn : public ByteStream {
 public:
  explicit TcpConn(int fd);
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Connects to /ip4|ip6|dns|dns4|dns6/<host>/tcp/<port>[/p2p/...].
  static Expected<std::unique_ptr<TcpConn>> Dial(const Multiaddr& addr,
                                                 std::chrono::milliseconds timeout);

  Expected<size_t> Read(std::span<uint8_t> out) override;
  Status Write(std::span<const uint8_t> data) override;
  // Ends reads and writes in both directions; blocked calls return.
  void Shutdown();
  // A receive timeout for the blocking reads (zero: none), for handshakes.
  void SetReadTimeout(std::chrono::milliseconds t);

  const Multiaddr& local_addr() const { return *local_; }
  const Multiaddr& remote_addr() const { return *remote_; }

 private:
  int fd_;
  std::optional<Multiaddr> local_, remote_;
};

class TcpListener {
 public:
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Listens on /ip4|ip6/<addr>/tcp/<port> (port 0 picks one).
  static Expected<std::unique_ptr<TcpListener>> Listen(const Multiaddr& addr);
  Expected<std::unique_ptr<TcpConn>> Accept();
  // Makes a blocked Accept return with an error.
  void Close();
  // The bound address, with the port resolved.
  const Multiaddr& addr() const { return *addr_; }

 private:
  explicit TcpListener(int fd) : fd_(fd) {}
  int fd_;
  std::optional<Multiaddr> addr_;
};

}  // namespace corvex::libp2p::host
