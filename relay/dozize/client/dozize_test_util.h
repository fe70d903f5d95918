// FakeDirectory: a stream-directory server for tests (on 127.0.0.1 unless given another
// address). It reads each request (a big-endian 8-byte length and the encoded message),
// records it, and then answers as the test asks: reply and close, reply and hold the
// connection open until the client gives up, or close without a word. The reply is fixed,
// or made for each request (StreamRegistry answers as a deployed directory does).
//
// StreamRegistry: what a deployed directory keeps of its nodes. Every report says where a
// node listens, the stream it publishes and the streams it joins; the answer's
// `stream_info` has a channel for each stream the reporting node publishes or joins,
// listing every node known to carry that stream (its publisher and its viewers), so that a
// viewer learns of the stream's other nodes as they report.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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

class StreamRegistry {
 public:
  // Records the report and makes its answer. Thread-safe.
  Bytes Reply(const proto::DozizeMessageClient& m) {
    std::lock_guard lock(mu_);
    Node& n = nodes_[m.client_info ? m.client_info->network_id : std::string()];
    n.address = m.client_info ? m.client_info->network_address : "";
    n.streams.clear();
    if (m.publish && m.publish->channel) {
      const auto& ch = *m.publish->channel;
      n.streams.insert(ch.stream_id);
      online_[ch.stream_id] = ch.session_ended_at == proto::kZeroTimeUnix;
    }
    if (m.join) n.streams.insert(m.join->stream_id.begin(), m.join->stream_id.end());
    proto::DozizeMessageServer out;
    auto& info = out.stream_info.emplace();
    for (const auto& stream : n.streams) {
      proto::StreamInfoChannel ch;
      ch.stream_id = stream;
      ch.Online = online_[stream];
      for (const auto& [id, other] : nodes_) {
        if (!other.streams.count(stream)) continue;
        proto::Peer p;
        p.network_address = other.address;
        p.network_id = id;
        ch.peers.push_back(std::move(p));
      }
      ch.total_peers = static_cast<int32_t>(ch.peers.size());
      info.channels.push_back(std::move(ch));
    }
    return out.Marshal();
  }
  // The nodes that have reported, by peer ID.
  size_t Nodes() {
    std::lock_guard lock(mu_);
    return nodes_.size();
  }

 private:
  struct Node {
    std::string address;
    std::set<std::string> streams;
  };
  std::mutex mu_;
  std::map<std::string, Node> nodes_;
  std::map<std::string, bool> online_;
};

class FakeDirectory {
 public:
  explicit FakeDirectory(net::Endpoint at = {"127.0.0.1", 0}) {
    auto l = net::TcpListener::Listen(at);
    EXPECT_TRUE(l) << "listen: " << (l ? "" : l.error().message());
    listener_ = std::move(*l);
    EXPECT_TRUE(tasks_.Go([this] { Serve(); }));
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
    make_ = nullptr;
  }
  // Replies to each request with what `make` gives for it.
  void Answer(std::function<Bytes(const proto::DozizeMessageClient&)> make) {
    std::lock_guard lock(mu_);
    mode_ = Mode::kReply;
    make_ = std::move(make);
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
      std::function<Bytes(const proto::DozizeMessageClient&)> make;
      {
        std::lock_guard lock(mu_);
        mode = mode_;
        reply = reply_;
        make = make_;
      }
      if (make) {
        proto::DozizeMessageClient m;
        if (m.Unmarshal(body)) reply = make(m);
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
  std::function<Bytes(const proto::DozizeMessageClient&)> make_;
  sync::Chan<Bytes> requests_{64};
  std::pair<sync::Context, sync::CancelFunc> cc_ = sync::WithCancel(sync::Context::Background());
  sync::Context& ctx_ = cc_.first;
  sync::CancelFunc& cancel_ = cc_.second;
  sync::TaskGroup tasks_;
};

}  // namespace corvex::relay::dozize::client::testutil
