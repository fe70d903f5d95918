#include "relay/network/network.h"

#include <fmt/format.h>

#include "relay/common/addrs.h"
#include "relay/common/stack_log.h"
#include "relay/network/live_messages.h"
#include "relay/network/log.h"
#include "relay/network/pubsub/gossipsub.h"
#include "relay/network/pubsub/revadid.h"
#include "relay/network/pubsub/topic_discovery.h"

namespace corvex::relay::network {

namespace {

std::string AddrsText(const std::vector<Multiaddr>& addrs) {
  std::string out = "[";
  for (size_t i = 0; i < addrs.size(); i++) {
    if (i) out += " ";
    out += addrs[i].ToString();
  }
  return out + "]";
}

}  // namespace

std::shared_ptr<Network> NewNetwork(const sync::Context& ctx, std::string ownedStreamID,
                                    NetworkOptions options) {
  return std::make_shared<Network>(ctx, std::move(ownedStreamID), std::move(options));
}

Network::Network(const sync::Context& ctx, std::string ownedStreamID, NetworkOptions options)
    : ownedStreamID_(std::move(ownedStreamID)),
      options_(std::move(options)),
      config_(options_.config ? *options_.config : config::Global()) {
  std::tie(ctx_, cancel_) = sync::WithCancel(ctx);
}

Network::~Network() {
  Stop();
  // Engines first: they use the host; the DHT's discovery goes with them.
  revadid_.reset();
  pubsub_.reset();
  disc_.reset();
  dht_.reset();
  host_.reset();
}

void Network::Stop() {
  std::call_once(stopped_, [this] {
    cancel_();
    tasks_.Wait();
    // Ending the host resets every stream and closes every connection and listener, so
    // the engines' stream tasks end as well; their own tasks end with the context.
    if (dht_) dht_->Stop();
    if (host_) host_->Stop();
  });
}

void Network::Wait() { wg_.Wait(); }

PeerId Network::ID() const { return host_->id(); }

std::vector<Multiaddr> Network::Addr() const { return host_->Addrs(); }

// --- Start ---

void Network::Start() {
  // 1. The listen address.
  auto listen =
      Multiaddr::Parse(fmt::format("/ip4/0.0.0.0/tcp/{}", config_.GetString("network.port")));
  if (!listen) Log().Fatal(listen.error().message());

  // 2. The host.
  if (!common::G().PrivKey) Log().Panic("network: the node has no identity key");
  libp2p::host::HostOptions ho{*common::G().PrivKey, {*listen}};
  ho.log = common::StackLogSink(common::kHostLogger);
  auto nat_options = options_.nat;
  if (!nat_options.log) nat_options.log = common::StackLogSink(common::kNatLogger);
  ho.nat = std::make_shared<libp2p::nat::NatManager>(nat_options);
  host_ = std::make_unique<libp2p::host::Host>(std::move(ho));
  if (auto st = host_->Start(); !st) Log().Panic(st.error().message());
  Log().Info("Host created. We are:", host_->id().ToString(), AddrsText(host_->Addrs()));
  // On the way out every peer is told first that this node is going (a go-away, before the
  // engines, whose contexts are cancelled after this callback, close their streams): a
  // peer that saw the streams end on a connection it still counted would take them for
  // lost writers and open them again.
  ctx_.OnCancel([h = host_.get()] { h->GoAwayAll(); });

  // 3. The DHT.
  libp2p::kaddht::DhtOptions dho;
  if (config_.GetBool("network.dht_server")) {
    Log().Info("Setting DHT to server mode");
    dho.mode = libp2p::kaddht::Mode::kServer;
  } else {
    dho.mode = libp2p::kaddht::Mode::kAuto;
  }
  dho.log = common::StackLogSink(common::kDhtLogger);
  dht_ = std::make_unique<libp2p::kaddht::Dht>(*host_, std::move(dho));
  if (auto st = dht_->Start(); !st) Log().Panic(st.error().message());

  // 4. The routing discovery.
  disc_ = std::make_shared<libp2p::discovery::RoutingDiscovery>(*dht_);

  // 5. One option list for both instances; applied to each, it gives each its own topic
  // discovery (and back-off connector) over the one routing discovery.
  std::vector<pubsub::Option> opts{
      pubsub::WithMessageSigning(false),
      pubsub::WithStrictSignatureVerification(false),
      pubsub::WithDiscovery(disc_,
                            {pubsub::WithDiscoveryOpts({libp2p::discovery::Limit(kDiscoveryLimit),
                                                        libp2p::discovery::TTL(kDiscoveryTtl)})}),
  };

  // 6, 7. The two instances.
  // The own stream topic is the node's own on the mesh too: nothing to search for there.
  auto meshOpts = opts;
  meshOpts.push_back(pubsub::WithOwnedTopic(ownedStreamID_));
  auto mesh = pubsub::NewGossipSub(ctx_, host_.get(), std::move(meshOpts));
  if (!mesh) Log().Panic(mesh.error().message());
  pubsub_ = std::move(*mesh);
  auto router = std::make_shared<pubsub::RevaDidRouter>(ownedStreamID_);
  router->SetCatchUpStart(StartsSegment);
  auto live = pubsub::NewRevaDidWith(ctx_, host_.get(), std::move(router), opts);
  if (!live) Log().Panic(live.error().message());
  revadid_ = std::move(*live);

  // 8, 9. The bootstrap peers, one connection attempt each.
  auto peers = common::StringToAddrs(config_.GetString("network.bootstrap_peers"));
  if (!peers) Log().Fatal("Failed to parse network bootstrap peers");
  for (const auto& addr : *peers) {
    auto record = libp2p::AddrInfo::FromP2pAddr(addr);
    if (!record) Log().Panic(record.error().message());
    if (auto st = tasks_.Go([this, r = std::move(*record)] { connectBootstrap(r); }); !st) {
      Log().Fatalf("Failed to start network: {}", st.error());
    }
  }

  // 10. A routing-table refresh, not waited for.
  Log().Debug("Bootstrapping the DHT");
  dht_->Bootstrap();

  // 11. The stream-directory reader and its connectors.
  if (auto st = tasks_.Go([this] { processDozizeMsg(); }); !st) {
    Log().Fatalf("Failed to start network: {}", st.error());
  }
  for (int i = 0; i < kDozizeConnectors; i++) {
    if (auto st = tasks_.Go([this] { connectDozizePeer(); }); !st) {
      Log().Fatalf("Failed to start network: {}", st.error());
    }
  }

  // 12. The own stream topic, joined (not subscribed) on both instances.
  auto own = pubsub_->Join(ownedStreamID_);
  if (!own) Log().Panicf("Failed to join owned topic: {}", own.error());
  auto ownLive = revadid_->Join(ownedStreamID_);
  if (!ownLive) Log().Panicf("Failed to join owned topic: {}", ownLive.error());
  std::lock_guard lock(topicsMu_);
  psTopics_[ownedStreamID_] = *own;
  lsTopics_[ownedStreamID_] = *ownLive;
}

// --- connections ---

Status Network::connect(const libp2p::AddrInfo& record) {
  if (host_->Connected(record.id)) return {};
  auto addrs = record.addrs;
  if (addrs.empty()) {
    if (auto known = host_->peer_store().Get(record.id)) addrs = known->addrs;
  }
  if (addrs.empty()) return Fail("no addresses");
  Error last;
  for (const auto& a : addrs) {
    auto full = Multiaddr::Parse(a.ToString() + "/p2p/" + record.id.ToString());
    if (!full) {
      last = full.error();
      continue;
    }
    auto c = host_->Connect(*full, ctx_);
    if (c) return {};
    last = c.error();
    if (ctx_.Done()) break;
  }
  return Fail(last);
}

void Network::connectBootstrap(libp2p::AddrInfo record) {
  if (auto st = connect(record); !st) {
    Log().Warnf("Failed to connect to bootstrap node {}: {}", record.ToString(), st.error());
    return;
  }
  Log().Info("Connection established with bootstrap node:", record.ToString());
}

// --- stream-directory peers ---

std::shared_ptr<dozize::client::Dozize> Network::dozizeClient() const {
  return options_.dozize ? options_.dozize() : dozize::client::Service();
}

void Network::processDozizeMsg() {
  std::shared_ptr<dozize::client::Dozize> client;
  while (!(client = dozizeClient())) {
    if (ctx_.WaitFor(kDozizeClientPoll)) return;
  }
  while (auto msg = client->Ch().Recv(ctx_)) {
    if (*msg) handleDozizeMsg(**msg);
  }
}

void Network::handleDozizeMsg(const dozize::proto::DozizeMessageServer& msg) {
  if (!msg.stream_info) return;
  for (const auto& channel : msg.stream_info->channels) {
    for (const auto& peer : channel.peers) {
      auto addrs = common::StringToAddrs(peer.network_address);
      if (!addrs) {
        Log().Errorf("Dozize: error decoding peer address: {}", addrs.error());
        continue;
      }
      auto id = PeerId::Parse(peer.network_id);
      if (!id) {
        Log().Errorf("Dozize: error decoding peer id: {}", id.error());
        continue;
      }
      if (*id == host_->id()) continue;
      {
        std::lock_guard lock(cpMu_);
        if (connectingPeers_.count(*id)) continue;
      }
      if (host_->Connected(*id)) continue;
      if (!dozizePeers_.TrySend(libp2p::AddrInfo{*id, std::move(*addrs)})) {
        Log().Warn("Dropping dozize peers, queue full");
      }
    }
  }
}

void Network::connectDozizePeer() {
  while (auto record = dozizePeers_.Recv(ctx_)) {
    {
      std::lock_guard lock(cpMu_);
      connectingPeers_.insert(record->id);
    }
    if (auto st = connect(*record); !st) {
      Log().Warnf("Failed to connect to dozize node {}: {}", record->ToString(), st.error());
    } else {
      Log().Info("Connection established with dozize node:", record->ToString());
    }
    std::lock_guard lock(cpMu_);
    connectingPeers_.erase(record->id);
  }
}

// --- topics ---

Expected<std::shared_ptr<pubsub::Topic>> Network::cachedTopic(pubsub::PubSub* ps, TopicMap& cache,
                                                              const std::string& topic) {
  // Held across the join, so two first uses of one name cannot both join it.
  std::lock_guard lock(topicsMu_);
  if (auto it = cache.find(topic); it != cache.end()) return it->second;
  auto t = ps->Join(topic);
  if (!t) return Fail(t.error());
  cache[topic] = *t;
  return *t;
}

Expected<std::shared_ptr<pubsub::Topic>> Network::getTopic(const std::string& topic) {
  return cachedTopic(pubsub_.get(), psTopics_, topic);
}

Expected<std::shared_ptr<pubsub::Topic>> Network::getLiveTopic(const std::string& topic) {
  return cachedTopic(revadid_.get(), lsTopics_, topic);
}

void Network::publishOn(Expected<std::shared_ptr<pubsub::Topic>> t, const std::string& topic,
                        std::vector<uint8_t>&& data) {
  if (!t) {
    Log().Errorf("Failed to publish to topic: {}: {}", topic, t.error());
    return;
  }
  (void)(*t)->Publish(sync::Context::Background(), std::move(data));
}

Expected<std::shared_ptr<pubsub::Subscription>> Network::subscribeOn(
    Expected<std::shared_ptr<pubsub::Topic>> t) {
  if (!t) return Fail(t.error());
  return (*t)->Subscribe();
}

void Network::leaveOn(TopicMap& cache, const std::string& topic) {
  if (topic == ownedStreamID_) return;
  std::lock_guard lock(topicsMu_);
  auto it = cache.find(topic);
  if (it == cache.end()) return;
  // A topic with another subscription open refuses to close and stays joined in the engine:
  // forgetting its handle would make every later join of the name fail.
  if (auto st = it->second->Close(); !st) {
    Log().Debugf("Keeping topic {}: {}", topic, st.error());
    return;
  }
  cache.erase(it);
}

void Network::Publish(const std::string& topic, std::span<const uint8_t> data) {
  publishOn(getTopic(topic), topic, std::vector<uint8_t>(data.begin(), data.end()));
}

Expected<std::shared_ptr<pubsub::Subscription>> Network::Subscribe(const std::string& topic) {
  return subscribeOn(getTopic(topic));
}

void Network::Leave(const std::string& topic) { leaveOn(psTopics_, topic); }

void Network::LivePublish(const std::string& topic, std::span<const uint8_t> data) {
  publishOn(getLiveTopic(topic), topic, std::vector<uint8_t>(data.begin(), data.end()));
}

void Network::LivePublish(const std::string& topic, std::vector<uint8_t>&& data) {
  publishOn(getLiveTopic(topic), topic, std::move(data));
}

Expected<std::shared_ptr<pubsub::Subscription>> Network::RevaDidscribe(const std::string& topic) {
  return subscribeOn(getLiveTopic(topic));
}

void Network::LiveLeave(const std::string& topic) { leaveOn(lsTopics_, topic); }

}  // namespace corvex::relay::network
