/*
 * Finds peers for the engine's topics through a discovery service and advertises topics there.
 * Search requests from the poll timer, Discover and Bootstrap enter one queue; discoverLoop takes
 * them out, starts a task for a topic that has none running, and learns of its end from a report
 * on the same queue. The task hands the stream of found peers to the back-off connector.
 * Advertising runs apart from this, one task per topic, until its cancel function is called. Start
 * has to come first: until it sets p_, requests return at once.
 */
#include "relay/network/pubsub/topic_discovery.h"

#include <limits>

#include "platform/libp2p/discovery/backoff.h"
#include "relay/network/pubsub/log.h"
#include "relay/network/pubsub/rpc_split.h"

namespace corvex::relay::network::pubsub {

namespace disc = libp2p::discovery;

// --- options ---

DiscoverOpt WithDiscoveryOpts(std::vector<disc::Option> opts) {
  return [opts = std::move(opts)](discoverOptions& o) -> Status {
    // Assigned, not appended: of two such options the later one's list replaces the earlier one's.
    // The captured list is copied, so the option can be applied again.
    o.opts = opts;
    return {};
  };
}

discoverOptions defaultDiscoverOptions() {
  auto rng = std::make_shared<disc::LockedRandom>(
      processRandom().Below(std::numeric_limits<uint64_t>::max()));
  disc::ExponentialBackoffParams params;
  params.min = 10s;
  params.max = 1h;
  params.base = 5;
  params.time_unit = 1s;
  params.offset = 0s;
  discoverOptions o;
  o.connFactory =
      [params, rng](libp2p::host::Host& h) -> Expected<std::unique_ptr<disc::BackoffConnector>> {
    // Runs in discover::Start, which supplies the host. A connector that fails to start is
    // destroyed here and its error becomes Start's.
    auto c = std::make_unique<disc::BackoffConnector>(h, kConnectorCacheSize, kConnectorDialTimeout,
                                                      disc::ExponentialBackoff(params, rng));
    if (auto st = c->Start(); !st) return Fail(st.error());
    return c;
  };
  return o;
}

Option WithDiscovery(std::shared_ptr<disc::Discovery> d, std::vector<DiscoverOpt> opts) {
  return [d = std::move(d), opts = std::move(opts)](PubSub* p) -> Status {
    // Built anew at each application, so engines configured from one option list share the service
    // but not the random source.
    auto options = defaultDiscoverOptions();
    for (const auto& opt : opts) {
      if (auto st = opt(options); !st) return st;
    }
    // Has to precede the next line, which moves options away.
    auto wrapped = std::make_shared<pubSubDiscovery>(d, options.opts);
    return WithDiscovery(std::make_shared<discover>(std::move(wrapped), std::move(options)))(p);
  };
}

// --- the wrapped service ---

std::vector<disc::Option> pubSubDiscovery::Merge(const std::vector<disc::Option>& opts) const {
  // A call's TTL(5s) over a stored TTL(60s) gives the order 5 s, 60 s; applied in turn, 60 s
  // remains.
  std::vector<disc::Option> all = opts;
  all.insert(all.end(), opts_.begin(), opts_.end());
  return all;
}

Expected<sync::Duration> pubSubDiscovery::Advertise(const sync::Context& ctx, const std::string& ns,
                                                    const std::vector<disc::Option>& opts) {
  return d_->Advertise(ctx, kDiscoveryNamespacePrefix + ns, Merge(opts));
}

Expected<std::shared_ptr<sync::Chan<libp2p::AddrInfo>>> pubSubDiscovery::FindPeers(
    const sync::Context& ctx, const std::string& ns, const std::vector<disc::Option>& opts) {
  return d_->FindPeers(ctx, kDiscoveryNamespacePrefix + ns, Merge(opts));
}

// --- discover ---

discover::discover(std::shared_ptr<pubSubDiscovery> d, discoverOptions options)
    : discovery_(std::move(d)), options_(std::move(options)) {}

Status discover::Start(PubSub* p) {
  if (!discovery_) return {};
  auto c = options_.connFactory(*p->host());
  if (!c) return Fail(c.error());
  connector_ = std::move(*c);
  // Set before the tasks start, since both read p_ at once.
  p_ = p;
  if (auto st = p_->spawn([this] { discoverLoop(); }); !st) return st;
  if (auto st = p_->spawn([this] { pollTimer(); }); !st) return st;
  return {};
}

void discover::pollTimer() {
  const auto& ctx = p_->ctx();
  // WaitFor returns true when the context ends the wait; with an initial delay of 0 s the first
  // poll follows at once.
  if (ctx.WaitFor(DiscoveryPollInitialDelay)) return;
  if (!p_->eval([this] { requestDiscovery(); })) return;
  while (!ctx.WaitFor(DiscoveryPollInterval)) {
    if (!p_->eval([this] { requestDiscovery(); })) return;
  }
}

void discover::requestDiscovery() {
  for (const auto& [topic, handle] : p_->myTopics()) {
    if (p_->router()->EnoughPeers(topic, 0)) continue;
    // Waiting here holds up the event loop, but only while the discovery loop, which never
    // waits on the event loop, drains its queue.
    if (!discoverQ_.Send(p_->ctx(),
                         discoverReq{topic, {}, std::make_shared<sync::Chan<bool>>(1)})) {
      return;
    }
  }
}

void discover::Discover(const std::string& topic, std::vector<disc::Option> opts) {
  if (!p_) return;
  (void)discoverQ_.Send(p_->ctx(),
                        discoverReq{topic, std::move(opts), std::make_shared<sync::Chan<bool>>(1)});
}

void discover::discoverLoop() {
  const auto& ctx = p_->ctx();
  while (auto item = discoverQ_.Recv(ctx)) {
    if (auto* done = std::get_if<runDone>(&*item)) {
      ongoing_.erase(done->topic);
      continue;
    }
    auto req = std::get<discoverReq>(std::move(*item));
    if (ongoing_.count(req.topic)) {
      // The waiter is released while the other search still runs; Bootstrap then asks the router
      // again after its pause.
      req.done->TrySend(true);
      continue;
    }
    auto done = req.done;
    auto topic = req.topic;
    ongoing_.insert(req.topic);
    runs_++;
    // A task of its own keeps the loop free to drain the queue, on which requestDiscovery may be
    // waiting.
    auto started = p_->spawn([this, req = std::move(req)] {
      handleDiscovery(req.topic, req.opts);
      // A report that finds the engine stopped is dropped: nothing reads it any more.
      (void)discoverQ_.Send(p_->ctx(), runDone{req.topic});
      // Comes after the report, so that a new request from the woken waiter queues behind it and
      // is not dropped as a duplicate.
      req.done->TrySend(true);
    });
    if (!started) {
      // No thread for the search: it ends at once, having found nobody.
      ongoing_.erase(topic);
      done->TrySend(true);
    }
  }
}

void discover::handleDiscovery(const std::string& topic, const std::vector<disc::Option>& opts) {
  auto [ctx, cancel] = sync::WithTimeout(p_->ctx(), kDiscoveryFindTimeout);
  auto peers = discovery_->FindPeers(ctx, topic, opts);
  if (!peers) {
    Log().Debugf("error finding peers for topic {}: {}", topic, peers.error().message());
    cancel();
    return;
  }
  // Under the engine's context: the search's own deadline already ends the stream.
  connector_->Connect(p_->ctx(), **peers);
  // Only after Connect returns, because the stream is filled under this context.
  cancel();
}

// --- advertising ---

void discover::Advertise(const std::string& topic) {
  if (!p_) return;
  auto [ctx, cancel] = sync::WithCancel(p_->ctx());
  if (advertising_.count(topic)) {
    cancel();
    return;
  }
  // The entry and the task share one cancel function, through which StopAdvertise reaches the
  // task; the entry also keeps a second call from starting another task.
  advertising_[topic] = cancel;
  if (!p_->spawn(
          [this, topic, ctx = ctx, cancel = cancel] { advertiseLoop(topic, ctx, cancel); })) {
    // No thread to advertise on: the topic is not advertised, and a later call tries again.
    advertising_.erase(topic);
    cancel();
  }
}

void discover::advertiseLoop(const std::string& topic, sync::Context ctx, sync::CancelFunc cancel) {
  auto once = [&]() -> sync::Duration {
    auto next = discovery_->Advertise(ctx, topic, {});
    if (next) return *next;
    Log().Warnf("bootstrap: error providing rendezvous for {}: {}", topic, next.error().message());
    return kAdvertiseRetryInterval;
  };
  auto interval = once();
  while (!ctx.WaitFor(interval)) interval = once();
  cancel();  // releases the context's node; StopAdvertise may have called it already
}

void discover::StopAdvertise(const std::string& topic) {
  auto it = advertising_.find(topic);
  if (it == advertising_.end()) return;
  it->second();
  advertising_.erase(it);
}

// --- Bootstrap ---

bool discover::Bootstrap(const sync::Context& ctx, const std::string& topic,
                         const RouterReady& ready, std::vector<disc::Option> opts) {
  if (!p_) return true;
  // Ends with either the caller's context or the engine's.
  auto [both, cancel] = sync::WithCancel(p_->ctx());
  auto watch = ctx.OnCancel(cancel);
  bool result = false;
  while (!both.Done()) {
    auto answer = std::make_shared<sync::Chan<bool>>(1);
    // ready and answer are captured by value, so they stay valid if this call gives up before the
    // event loop gets to them.
    if (!p_->eval([this, ready, topic, answer] {
          auto r = ready(p_->router(), topic);
          // An error counts as "not ready", so the round goes on to search.
          answer->TrySend(r && *r);
        })) {
      break;
    }
    auto got = answer->Recv(both);
    if (!got) break;
    if (*got) {
      result = true;
      break;
    }
    auto done = std::make_shared<sync::Chan<bool>>(1);
    if (!discoverQ_.Send(both, discoverReq{topic, opts, done})) break;
    if (!done->Recv(both)) break;
    if (both.WaitFor(kBootstrapPause)) break;
  }
  ctx.RemoveOnCancel(watch);
  cancel();
  return result;
}

}  // namespace corvex::relay::network::pubsub
