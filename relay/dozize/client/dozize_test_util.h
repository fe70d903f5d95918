// FakeDirectory: a stream-directory server on 127.0.0.1 for tests. It reads each request
// (a big-endian 8-byte length and the encoded message), records it, and then answers as the
// test asks: reply and close, reply and hold the connection open until the client gives up,
// or close without a word.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/net/tcp.h"
#include "platform/sync/chan.h"
#include "platform/sync/context.h"
#include "platform/sync/task_group.h"
#include "relay/dozize/proto/message.h"

namespace corvex::relay::dozize::client::testutil {

using namespace std::chrono_literals;
using proto::Bytes;

enum class Mode { kReply, kHoldOpen, kSilentClose };

class FakeDirectory {
 public:
  FakeDirectory() {
    auto l = net::TcpListener::Listen(net::Endpoint{"127.0.0.1", 0});
    EXPECT_TRUE(l) << "listen: " << (l ? "" : l.error().message());
    listener_ = std::move(*l);
    tasks_.Go([this] { Serve(); });
  }
  ~FakeDirectory() {
    cancel_();
    listener_->Close();
    tasks_.Wait();
  }
  std::string Addr() const { return listener_->addr().ToString(); }
  void Answer(Mode m, Bytes reply = {}) {
    std::lock_guard lock(mu_);
    mode_ = m;
    reply_ = std::move(reply);
  }
  // The next request the server read, decoded; fails the test after 20 s.
  proto::DozizeMessageClient NextRequest(const char* step) {
    auto got = requests_.RecvFor(sync::Context::Background(), 20s);
    EXPECT_TRUE(got) << step << ": no request reached the server";
    proto::DozizeMessageClient m;
    if (got) EXPECT_TRUE(m.Unmarshal(*got)) << step;
    return m;
  }
  std::optional<Bytes> NextRaw() { return requests_.RecvFor(sync::Context::Background(), 20s); }

 private:
  void Serve() {
    while (true) {
      auto c = listener_->Accept(ctx_);
      if (!c) return;
      auto& conn = **c;
      uint8_t len[8];
      if (!conn.ReadFull(len)) continue;
      uint64_t n = 0;
      for (uint8_t b : len) n = (n << 8) | b;
      Bytes body(n);
      if (!conn.ReadFull(body)) continue;
      Mode mode;
      Bytes reply;
      {
        std::lock_guard lock(mu_);
        mode = mode_;
        reply = reply_;
      }
      requests_.TrySend(body);
      if (mode == Mode::kReply) (void)conn.Write(reply);
      if (mode == Mode::kHoldOpen) {
        (void)conn.Write(reply);
        uint8_t b;
        auto watch = conn.CloseOnCancel(ctx_);
        (void)conn.Read({&b, 1});  // until the client gives up or the test ends
      }
      conn.Close();
    }
  }

  std::unique_ptr<net::TcpListener> listener_;
  std::mutex mu_;
  Mode mode_ = Mode::kReply;
  Bytes reply_;
  sync::Chan<Bytes> requests_{64};
  std::pair<sync::Context, sync::CancelFunc> cc_ = sync::WithCancel(sync::Context::Background());
  sync::Context& ctx_ = cc_.first;
  sync::CancelFunc& cancel_ = cc_.second;
  sync::TaskGroup tasks_;
};

}  // namespace corvex::relay::dozize::client::testutil
