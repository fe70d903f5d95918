// A NAT-PMP gateway of the tests' own on 127.0.0.1:5351.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/sync/task_group.h"

namespace corvex::nat {

// Answers NAT-PMP requests on 127.0.0.1:5351 (RFC 6886): opcode 0 with the external address
// 203.0.113.7, opcodes 1 and 2 with the mapping asked for (external = internal + 1000 when
// the request suggests none), or with `result` when it is not 0.
class FakeNatPmp {
 public:
  FakeNatPmp() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5351);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (bound_) tasks_.Go([this](std::stop_token stop) { Serve(stop); });
  }
  ~FakeNatPmp() {
    tasks_.RequestStop();
    tasks_.Wait();
    close(fd_);
  }
  bool bound() const { return bound_; }
  std::atomic<uint16_t> result{0};
  struct Request {
    uint8_t op;
    uint16_t internal, external;
    uint32_t lifetime;
  };
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      uint8_t in[64];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 2 || in[0] != 0) continue;
      std::vector<uint8_t> out{0, static_cast<uint8_t>(in[1] + 128)};
      auto put16 = [&](uint16_t v) {
        out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(static_cast<uint8_t>(v));
      };
      auto put32 = [&](uint32_t v) {
        put16(static_cast<uint16_t>(v >> 16));
        put16(static_cast<uint16_t>(v));
      };
      put16(result);
      put32(1234);  // seconds since the gateway's epoch
      if (in[1] == 0) {
        for (uint8_t b : {203, 0, 113, 7}) out.push_back(b);
      } else if (n >= 12) {
        uint16_t internal = static_cast<uint16_t>(in[4] << 8 | in[5]);
        uint16_t external = static_cast<uint16_t>(in[6] << 8 | in[7]);
        uint32_t life = static_cast<uint32_t>(in[8]) << 24 | in[9] << 16 | in[10] << 8 | in[11];
        {
          std::lock_guard lock(mu_);
          requests_.push_back({in[1], internal, external, life});
        }
        put16(internal);
        put16(life == 0 ? 0 : external ? external : static_cast<uint16_t>(internal + 1000));
        put32(life);
      } else {
        continue;
      }
      sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd_ = -1;
  bool bound_ = false;
  std::mutex mu_;
  std::vector<Request> requests_;
  sync::TaskGroup tasks_;
};

}  // namespace corvex::nat
