// A live engine with a RevaDid router on a real host of our stack on 127.0.0.1, and what
// its subscriber receives: each distinct message's data with the time it first came.
//
// Test code only. The reader task takes only the fields under mu.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/sync/task_group.h"
#include "relay/network/pubsub/engine_test_util.h"
#include "relay/network/pubsub/revadid.h"
#include "relay/network/pubsub/topic.h"

namespace corvex::relay::network::pubsub::testutil {

// Runs fn on the engine's loop and returns its result (nullopt once the engine stopped).
template <class F>
auto OnLoop(PubSub& ps, F fn) -> std::optional<decltype(fn())> {
  auto ch = std::make_shared<sync::Chan<decltype(fn())>>(1);
  if (!ps.eval([ch, fn] { ch->TrySend(fn()); })) return std::nullopt;
  return ch->RecvFor(sync::Context(), std::chrono::seconds(30));
}

struct LiveNode {
  LiveNode(const std::string& owned, const std::string& topic) : topic_name(topic) {
    host = StartHost();
    router = std::make_shared<RevaDidRouter>(owned);
    std::tie(ctx, cancel) = sync::WithCancel(sync::Context());
    auto e = NewRevaDidWith(ctx, host.get(), router, {WithMessageSigning(false)});
    EXPECT_TRUE(e) << e.error().message();
    ps = std::move(*e);
    auto t = ps->Join(topic);
    EXPECT_TRUE(t) << t.error().message();
    this->topic = *t;
  }
  ~LiveNode() { Kill(); }
  LiveNode(const LiveNode&) = delete;
  LiveNode& operator=(const LiveNode&) = delete;

  void Kill() {
    if (!ps) return;
    cancel();
    reader.reset();
    sub.reset();
    topic.reset();
    ps.reset();
    host->Stop();
  }
  // Publishes `data` on the topic.
  Status Publish(const std::string& data) {
    return topic->Publish(
        sync::Context(),
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  // Counts the distinct messages the node's subscriber receives.
  void Watch() {
    auto s = topic->Subscribe();
    ASSERT_TRUE(s) << s.error().message();
    sub = *s;
    reader = std::make_unique<sync::TaskGroup>();
    EXPECT_TRUE(reader->Go([this] {
      while (true) {
        auto m = sub->Next(ctx);
        if (!m) return;
        std::lock_guard lock(mu);
        auto d = DataOf(**m);
        got.insert(d);
        first.emplace(d, std::chrono::steady_clock::now());
      }
    }));
  }
  size_t Received(const std::string& prefix) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count_if(
        got.begin(), got.end(), [&](const std::string& d) { return d.rfind(prefix, 0) == 0; }));
  }
  // When the subscriber first received `data`.
  std::optional<std::chrono::steady_clock::time_point> ReceivedAt(const std::string& data) {
    std::lock_guard lock(mu);
    auto it = first.find(data);
    if (it == first.end()) return std::nullopt;
    return it->second;
  }
  PeerId Parent() {
    auto t = topic_name;
    return OnLoop(*ps, [this, t] { return router->parent(t); }).value_or(PeerId());
  }
  std::set<PeerId> Children() {
    auto t = topic_name;
    return OnLoop(*ps, [this, t] { return router->children(t); }).value_or(std::set<PeerId>{});
  }

  std::string topic_name;
  std::unique_ptr<libp2p::host::Host> host;
  std::shared_ptr<RevaDidRouter> router;
  sync::Context ctx;
  sync::CancelFunc cancel;
  std::unique_ptr<PubSub> ps;
  std::shared_ptr<Topic> topic;
  std::shared_ptr<Subscription> sub;
  std::mutex mu;
  std::set<std::string> got;
  std::map<std::string, std::chrono::steady_clock::time_point> first;
  std::unique_ptr<sync::TaskGroup> reader;
};

}  // namespace corvex::relay::network::pubsub::testutil
