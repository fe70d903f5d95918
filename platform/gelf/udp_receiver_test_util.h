// UdpReceiver: a UDP socket bound to 127.0.0.1 on a free port that collects datagrams,
// and Gunzip, for tests of GELF senders.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace corvex::gelf::testutil {

class UdpReceiver {
 public:
  UdpReceiver() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Room for a whole message of 128 chunks even with the kernel's default limit (which
    // it doubles), while the reader below is slow to run on a loaded machine.
    int big = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // A reader of its own drains the socket at once, so that a burst of chunks never
    // overflows the kernel's receive buffer while the test is busy sending.
    reader_ = std::jthread([this](std::stop_token stop) { Drain(stop); });
  }
  ~UdpReceiver() {
    reader_.request_stop();
    reader_.join();
    close(fd_);
  }
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The next datagram, or nullopt when none comes within `wait`.
  std::optional<std::string> Receive(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, wait, [this] { return !queue_.empty(); })) return std::nullopt;
    std::string d = std::move(queue_.front());
    queue_.pop_front();
    return d;
  }

 private:
  void Drain(std::stop_token stop) {
    std::string buf(65536, '\0');
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) continue;
      std::lock_guard lock(mu_);
      queue_.emplace_back(buf.data(), static_cast<size_t>(n));
      cv_.notify_all();
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::jthread reader_;
};

// The content of a gzip member, or nullopt when it is not one.
inline std::optional<std::string> Gunzip(const std::string& z) {
  z_stream s{};
  if (inflateInit2(&s, 15 + 16) != Z_OK) return std::nullopt;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  s.avail_in = static_cast<uInt>(z.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(buf, sizeof buf - s.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&s);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace corvex::gelf::testutil
