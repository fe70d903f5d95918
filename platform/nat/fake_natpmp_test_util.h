// A NAT-PMP gateway of the tests' own on 127.0.0.1:5351.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/net/udp.h"
#include "platform/sync/task_group.h"

namespace corvex::nat {

// Answers NAT-PMP requests on 127.0.0.1:5351 (RFC 6886): opcode 0 with the external address
// 203.0.113.7, opcodes 1 and 2 with the mapping asked for (external = internal + 1000 when
// the request suggests none), or with `result` when it is not 0.
class FakeNatPmp {
 public:
  FakeNatPmp() {
    auto s = net::UdpSocket::Bind(net::Endpoint{"127.0.0.1", 5351});
    if (s) {
      sock_ = std::move(*s);
      EXPECT_TRUE(tasks_.Go([this] { Serve(); }));
    }
  }
  ~FakeNatPmp() {
    if (sock_) sock_->Close();
    tasks_.Wait();
  }
  bool bound() const { return sock_ != nullptr; }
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
  void Serve() {
    while (true) {
      uint8_t in[64];
      auto got = sock_->ReceiveFrom(in);
      if (!got) return;  // closed
      size_t n = got->first;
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
      (void)sock_->SendTo(got->second, out);
    }
  }
  std::unique_ptr<net::UdpSocket> sock_;
  std::mutex mu_;
  std::vector<Request> requests_;
  sync::TaskGroup tasks_;
};

}  // namespace corvex::nat
