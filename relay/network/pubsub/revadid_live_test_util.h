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
#include "relay/network/pubsub/live_engine_test_util.h"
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

struct LiveNode : EngineOnHost {
  LiveNode(const std::string& owned, const std::string& topic) : topic_name(topic) {
    router = std::make_shared<RevaDidRouter>(owned);
    auto st = Start(
        StartHost(),
        [this](const sync::Context& c, libp2p::host::Host* h) {
          return NewRevaDidWith(c, h, router, {WithMessageSigning(false)});
        },
        topic);
    EXPECT_TRUE(st) << st.error().message();
  }
  // The reader touches this node's fields: it ends before they go.
  ~LiveNode() { Stop(); }

  void Kill() { Stop(); }
  // Publishes `data` on the topic.
  Status Publish(const std::string& data) {
    return topic->Publish(
        sync::Context(),
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  // Counts the distinct messages the node's subscriber receives.
  void Watch() {
    auto st = EngineOnHost::Watch([this](const Message& m) {
      std::lock_guard lock(mu);
      auto d = DataOf(m);
      got.insert(d);
      first.emplace(d, std::chrono::steady_clock::now());
    });
    EXPECT_TRUE(st) << st.error().message();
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
  std::shared_ptr<RevaDidRouter> router;
  std::mutex mu;
  std::set<std::string> got;
  std::map<std::string, std::chrono::steady_clock::time_point> first;
};

}  // namespace corvex::relay::network::pubsub::testutil
