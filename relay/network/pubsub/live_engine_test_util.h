// An engine on a real host of our stack with one topic joined, and a reader task over its
// subscription: what the live tests' nodes and the tree-against-mesh bench run on.
//
// Test and bench code (no test framework here): the callers report the errors.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "platform/libp2p/host/host.h"
#include "platform/sync/task_group.h"
#include "relay/network/pubsub/pubsub.h"
#include "relay/network/pubsub/topic.h"

namespace corvex::relay::network::pubsub::testutil {

using EngineMaker =
    std::function<Expected<std::unique_ptr<PubSub>>(const sync::Context&, libp2p::host::Host*)>;

struct EngineOnHost {
  EngineOnHost() = default;
  ~EngineOnHost() { Stop(); }
  EngineOnHost(const EngineOnHost&) = delete;
  EngineOnHost& operator=(const EngineOnHost&) = delete;

  // Takes the (started) host, makes the engine on it with `make` and joins `topic_name`.
  Status Start(std::unique_ptr<libp2p::host::Host> h, const EngineMaker& make,
               const std::string& topic_name) {
    host = std::move(h);
    std::tie(ctx, cancel) = sync::WithCancel(sync::Context());
    auto e = make(ctx, host.get());
    if (!e) return Fail(e.error());
    ps = std::move(*e);
    auto t = ps->Join(topic_name);
    if (!t) return Fail(t.error());
    topic = *t;
    return {};
  }
  // Subscribes and hands each message the subscription yields to `each`, on a task of its
  // own, until Stop.
  Status Watch(std::function<void(const Message&)> each) {
    auto s = topic->Subscribe();
    if (!s) return Fail(s.error());
    sub = *s;
    reader = std::make_unique<sync::TaskGroup>();
    return reader->Go([this, each = std::move(each)] {
      while (true) {
        auto m = sub->Next(ctx);
        if (!m) return;
        each(**m);
      }
    });
  }
  // Ends the reader, the subscription, the topic and the engine, then stops the host (which
  // stays, stopped). Once only.
  void Stop() {
    if (!host || stopped) return;
    stopped = true;
    if (cancel) cancel();
    reader.reset();
    sub.reset();
    topic.reset();
    ps.reset();
    host->Stop();
  }

  std::unique_ptr<libp2p::host::Host> host;
  sync::Context ctx;
  sync::CancelFunc cancel;
  std::unique_ptr<PubSub> ps;
  std::shared_ptr<Topic> topic;
  std::shared_ptr<Subscription> sub;
  std::unique_ptr<sync::TaskGroup> reader;
  bool stopped = false;
};

}  // namespace corvex::relay::network::pubsub::testutil
