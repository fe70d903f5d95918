// Topic discovery: how an engine finds the peers of its topics through a discovery service
// (in the node, a routing discovery over the DHT).
//
// With a service installed (WithDiscovery below) the engine
//   - advertises every topic it subscribes to or relays, under the namespace "floodsub:" +
//     topic, again after each interval the service returns (the TTL option, 60 s in the
//     node) and 2 min after a failed attempt, until the topic's last subscription and relay
//     are gone;
//   - searches for a topic's peers at every subscription or relay request, and once a second
//     for every joined topic whose router says it has too few peers;
//   - dials what a search finds through a back-off connector, so one peer is dialled at most
//     once per back-off delay (10 s to 1 h, exponential with full jitter).
// One search runs per topic at a time: a request for a topic whose search is still running is
// answered at once and dropped. Each search is bounded to 10 s; the dials it starts have two
// minutes each and outlive it.
//
// Threads. Advertise, StopAdvertise and the poll's requestDiscovery run on the engine's event
// loop, which owns `advertising`. The discovery loop task owns `ongoing`; everything else
// reaches it through its one request queue (capacity 32): requests and the reports of
// finished searches share that queue, so the loop waits on both at once. Discover runs on the
// subscribing caller's thread and waits while the queue is full. Every task is the engine's
// (PubSub::spawn) and ends with the engine's context.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/error/error.h"
#include "platform/libp2p/discovery/backoff_connector.h"
#include "platform/libp2p/discovery/discovery.h"
#include "platform/libp2p/host/host.h"
#include "platform/sync/chan.h"
#include "platform/sync/context.h"
#include "relay/network/pubsub/discovery.h"
#include "relay/network/pubsub/pubsub.h"
#include "relay/network/pubsub/router.h"

namespace corvex::relay::network::pubsub {

using namespace std::chrono_literals;

inline constexpr sync::Duration DiscoveryPollInitialDelay = 0s;
inline constexpr sync::Duration DiscoveryPollInterval = 1s;
// Each find-peers call of a search.
inline constexpr sync::Duration kDiscoveryFindTimeout = 10s;
// The next advertise after a failure that gave no interval.
inline constexpr sync::Duration kAdvertiseRetryInterval = 2min;
// Between two rounds of Bootstrap.
inline constexpr sync::Duration kBootstrapPause = 100ms;
// Put before the topic name for the discovery service.
inline constexpr char kDiscoveryNamespacePrefix[] = "floodsub:";
inline constexpr size_t kDiscoverQueueSize = 32;
inline constexpr size_t kConnectorCacheSize = 100;
inline constexpr sync::Duration kConnectorDialTimeout = 2min;

// Builds the back-off connector for a host; an error fails the engine's construction.
using BackoffConnectorFactory =
    std::function<Expected<std::unique_ptr<libp2p::discovery::BackoffConnector>>(
        libp2p::host::Host&)>;

struct discoverOptions {
  BackoffConnectorFactory connFactory;
  // Added after the call's own options to every advertise and find call, so these win.
  std::vector<libp2p::discovery::Option> opts;
};

// Edits the discovery options under construction; may fail.
using DiscoverOpt = std::function<Status(discoverOptions&)>;

// Replaces the stored option list (the node passes limit 100 and TTL 60 s).
DiscoverOpt WithDiscoveryOpts(std::vector<libp2p::discovery::Option> opts);

// A connector with the exponential back-off (min 10 s, max 1 h, base 5, unit 1 s, offset 0,
// full jitter; its own random source seeded from processRandom()), a cache of 100 peers and
// a dial timeout of 2 min; no stored options.
discoverOptions defaultDiscoverOptions();

// A discovery service seen through the namespace prefix and the stored options.
class pubSubDiscovery : public libp2p::discovery::Discovery {
 public:
  pubSubDiscovery(std::shared_ptr<libp2p::discovery::Discovery> d,
                  std::vector<libp2p::discovery::Option> opts)
      : d_(std::move(d)), opts_(std::move(opts)) {}

  Expected<sync::Duration> Advertise(const sync::Context& ctx, const std::string& ns,
                                     const std::vector<libp2p::discovery::Option>& opts) override;
  Expected<std::shared_ptr<sync::Chan<libp2p::AddrInfo>>> FindPeers(
      const sync::Context& ctx, const std::string& ns,
      const std::vector<libp2p::discovery::Option>& opts) override;

 private:
  std::vector<libp2p::discovery::Option> Merge(
      const std::vector<libp2p::discovery::Option>& opts) const;
  std::shared_ptr<libp2p::discovery::Discovery> d_;
  std::vector<libp2p::discovery::Option> opts_;
};

// The engine's topic discovery (see the top of this file).
class discover : public Discovery {
 public:
  discover(std::shared_ptr<pubSubDiscovery> d, discoverOptions options);
  discover(const discover&) = delete;
  discover& operator=(const discover&) = delete;

  Status Start(PubSub* p) override;
  void Advertise(const std::string& topic) override;
  void StopAdvertise(const std::string& topic) override;
  void Discover(const std::string& topic) override { Discover(topic, {}); }
  void Discover(const std::string& topic, std::vector<libp2p::discovery::Option> opts);
  // Until `ready` says the router is ready for the topic: ask, search, pause 100 ms. False
  // when ctx or the engine's context ends first; true at once before Start.
  bool Bootstrap(const sync::Context& ctx, const std::string& topic, const RouterReady& ready,
                 std::vector<libp2p::discovery::Option> opts);
  bool Bootstrap(const sync::Context& ctx, const std::string& topic,
                 const RouterReady& ready) override {
    return Bootstrap(ctx, topic, ready, {});
  }

  // Searches started so far (diagnostics and tests).
  size_t runs() const { return runs_.load(); }
  libp2p::discovery::BackoffConnector* connector() const { return connector_.get(); }

 private:
  struct discoverReq {
    std::string topic;
    std::vector<libp2p::discovery::Option> opts;
    std::shared_ptr<sync::Chan<bool>> done;  // one slot, signalled once handled
  };
  struct runDone {
    std::string topic;
  };
  using LoopItem = std::variant<discoverReq, runDone>;

  void pollTimer();
  void requestDiscovery();  // event loop
  void discoverLoop();
  void handleDiscovery(const std::string& topic,
                       const std::vector<libp2p::discovery::Option>& opts);
  void advertiseLoop(const std::string& topic, sync::Context ctx, sync::CancelFunc cancel);

  const std::shared_ptr<pubSubDiscovery> discovery_;
  const discoverOptions options_;
  PubSub* p_ = nullptr;
  std::unique_ptr<libp2p::discovery::BackoffConnector> connector_;
  // Requests (discoverQ) and finished searches (done), in one queue so the loop waits on both.
  sync::Chan<LoopItem> discoverQ_{kDiscoverQueueSize};
  std::map<std::string, sync::CancelFunc> advertising_;  // event loop only
  std::set<std::string> ongoing_;                        // discovery loop only
  std::atomic<size_t> runs_{0};
};

// Installs topic discovery over `d`: starts from defaultDiscoverOptions, applies `opts` in
// order (the first error fails the construction) and wraps `d` with the resulting list.
Option WithDiscovery(std::shared_ptr<libp2p::discovery::Discovery> d,
                     std::vector<DiscoverOpt> opts);

}  // namespace corvex::relay::network::pubsub
