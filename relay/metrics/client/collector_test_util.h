// A metrics collector on 127.0.0.1 for tests: it keeps the bytes of every connection up to
// its close, in arrival order, and protoc decodes them with the schema in
// relay/metrics/proto/testdata.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/tcp.h"
#include "platform/sync/task_group.h"
#include "platform/testkit/testkit.h"

namespace corvex::relay::metrics::client::testutil {

class Collector {
 public:
  // Port 0 picks a free one.
  explicit Collector(uint16_t port = 0) {
    auto l = net::TcpListener::Listen(net::Endpoint{"127.0.0.1", port});
    EXPECT_TRUE(l) << "step: the collector listens";
    if (!l) return;
    listener_ = std::move(*l);
    EXPECT_TRUE(tasks_.Go([this](std::stop_token) { Serve(); }));
  }
  ~Collector() {
    if (listener_) listener_->Close();
    tasks_.Wait();
  }
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  std::string Addr() const { return listener_ ? listener_->addr().ToString() : ""; }
  // Waits until `n` reports have come.
  bool WaitFor(size_t n, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return reports_.size() >= n; });
  }
  std::vector<std::string> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  void Serve() {
    while (true) {
      auto c = listener_->Accept();
      if (!c) return;
      std::string got;
      std::vector<uint8_t> buf(4096);
      while (true) {
        auto n = (*c)->Read(buf);
        if (!n || *n == 0) break;
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      std::lock_guard lock(mu_);
      reports_.push_back(std::move(got));
      cv_.notify_all();
    }
  }

  std::unique_ptr<net::TcpListener> listener_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> reports_;
  sync::TaskGroup tasks_;
};

// `protoc --decode=proto.MetricsReport` of one report: its text form.
inline std::string ProtocDecode(const std::string& wire) {
  auto dir = corvex::testkit::SourcePath("relay/metrics/proto/testdata").string();
  auto r = corvex::testkit::Run(
      {"protoc", "--proto_path=" + dir, "--decode=proto.MetricsReport", "message.proto"}, wire);
  EXPECT_EQ(r.exit_code, 0) << "step: protoc --decode: " << r.output;
  return r.output;
}

}  // namespace corvex::relay::metrics::client::testutil
