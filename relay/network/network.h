// Network: the relay node's one handle on the peer-to-peer overlay. Start builds the host
// (listening on all IPv4 interfaces on TCP `network.port`, with the identity key of G()),
// a Kademlia DHT with a routing discovery over it, and two pubsub instances on the host:
// the mesh instance (GossipSub) that carries chat and the live instance (RevaDid) that
// carries video, both with topic discovery over the DHT. It then dials the bootstrap peers of
// `network.bootstrap_peers`, and while the node runs, the peers the stream-directory client
// reports. Callers use it by topic name; topic handles are joined on first use and cached.
// The node's own stream topic is joined (not subscribed) on both instances at start and
// stays joined for the Network's whole life.
//
// Start-up failures (a bad port, a bootstrap list that does not parse or names no peer ID,
// a host, DHT or instance that cannot be built, an own topic that cannot be joined) are
// logged at fatal or panic level on the "Network" logger and end the process.
//
// Threads. NewNetwork and Start run on the start-up thread. Start runs one task per
// bootstrap peer (one connection attempt), one stream-directory reader and four
// stream-directory connectors, besides the host's, the DHT's and the instances' own. The
// reader hands peers to the connectors through a queue of 32 and never waits on a
// connection; `connectingPeers` (under cpMu_) keeps a peer from being dialled twice at once.
// The topic operations may be called from any thread once Start has returned. Stop cancels
// the Network's context and then waits until every task, stream, connection and listener of
// the overlay has ended; topic operations after it fail (Publish logs, Subscribe returns the
// error). The destructor stops the Network if that has not happened; topic handles and
// subscriptions must not be used once it has run.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/config/reader.h"
#include "platform/libp2p/addr_info.h"
#include "platform/libp2p/discovery/routing_discovery.h"
#include "platform/libp2p/host/host.h"
#include "platform/libp2p/kaddht/dht.h"
#include "platform/libp2p/nat/nat_manager.h"
#include "platform/sync/chan.h"
#include "platform/sync/context.h"
#include "platform/sync/task_group.h"
#include "platform/sync/waitgroup.h"
#include "relay/common/global.h"
#include "relay/dozize/client/dozize.h"
#include "relay/network/pubsub/pubsub.h"
#include "relay/network/pubsub/topic.h"

namespace corvex::relay::network {

using libp2p::Multiaddr;
using libp2p::PeerId;

// Results and limits handed to both instances' topic discovery.
inline constexpr size_t kDiscoveryLimit = 100;
inline constexpr sync::Duration kDiscoveryTtl = std::chrono::seconds(60);
inline constexpr size_t kDozizePeersQueueSize = 32;
inline constexpr int kDozizeConnectors = 4;
// How often the directory reader looks whether the directory client exists yet.
inline constexpr sync::Duration kDozizeClientPoll = std::chrono::seconds(1);

// Seams for tests; the node uses the defaults.
struct NetworkOptions {
  const config::Reader* config = nullptr;  // null: config::Global()
  // The directory client once it exists; empty: dozize::client::Service().
  std::function<std::shared_ptr<dozize::client::Dozize>()> dozize;
  // The NAT manager's settings (tests give it a gateway search that finds none, so nothing
  // leaves the machine).
  libp2p::nat::NatOptions nat;
};

class Network : public common::Node {
 public:
  Network(const sync::Context& ctx, std::string ownedStreamID, NetworkOptions options = {});
  ~Network() override;
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Builds and starts everything (see the top of this file); called exactly once.
  void Start();
  // The host's peer ID.
  PeerId ID() const;
  // The addresses the host announces, as the stack computes them.
  std::vector<Multiaddr> Addr() const override;
  const std::string& StreamID() const { return ownedStreamID_; }

  // The mesh instance: chat.
  void Publish(const std::string& topic, std::span<const uint8_t> data);
  Expected<std::shared_ptr<pubsub::Subscription>> Subscribe(const std::string& topic);
  // Closes and forgets the cached handle; a handle whose close fails (a subscription is
  // still open) stays cached, so the topic goes on working. The own stream topic is kept.
  void Leave(const std::string& topic);

  // The live instance: video.
  void LivePublish(const std::string& topic, std::span<const uint8_t> data);
  // The same for data the caller gives up (a segment's slice): published without a copy.
  void LivePublish(const std::string& topic, std::vector<uint8_t>&& data);
  Expected<std::shared_ptr<pubsub::Subscription>> RevaDidscribe(const std::string& topic);
  void LiveLeave(const std::string& topic);

  // Cancels the Network's context and waits for the overlay to end (see the top).
  void Stop();
  // Waits on wg, to which nothing is added: returns at once.
  void Wait();

  // For diagnostics and tests: the instances (null before Start) and the DHT.
  pubsub::PubSub* mesh() const { return pubsub_.get(); }
  pubsub::PubSub* live() const { return revadid_.get(); }
  libp2p::kaddht::Dht* dht() const { return dht_.get(); }
  libp2p::host::Host* host() const { return host_.get(); }

 private:
  using TopicMap = std::map<std::string, std::shared_ptr<pubsub::Topic>>;

  Expected<std::shared_ptr<pubsub::Topic>> getTopic(const std::string& topic);
  Expected<std::shared_ptr<pubsub::Topic>> getLiveTopic(const std::string& topic);
  Expected<std::shared_ptr<pubsub::Topic>> cachedTopic(pubsub::PubSub* ps, TopicMap& cache,
                                                       const std::string& topic);
  void publishOn(Expected<std::shared_ptr<pubsub::Topic>> t, const std::string& topic,
                 std::vector<uint8_t>&& data);
  Expected<std::shared_ptr<pubsub::Subscription>> subscribeOn(
      Expected<std::shared_ptr<pubsub::Topic>> t);
  void leaveOn(TopicMap& cache, const std::string& topic);

  void connectBootstrap(libp2p::AddrInfo record);
  void processDozizeMsg();
  void handleDozizeMsg(const dozize::proto::DozizeMessageServer& msg);
  void connectDozizePeer();
  // One connection attempt to `record`, trying its addresses in order.
  Status connect(const libp2p::AddrInfo& record);
  std::shared_ptr<dozize::client::Dozize> dozizeClient() const;

  sync::WaitGroup wg_;
  sync::Context ctx_;
  sync::CancelFunc cancel_;
  const std::string ownedStreamID_;
  std::mutex topicsMu_;  // guards psTopics_ and lsTopics_
  TopicMap psTopics_;
  TopicMap lsTopics_;
  sync::Chan<libp2p::AddrInfo> dozizePeers_{kDozizePeersQueueSize};
  std::set<PeerId> connectingPeers_;
  std::mutex cpMu_;
  // Built by Start; destroyed in reverse order by the destructor.
  std::unique_ptr<libp2p::host::Host> host_;
  std::unique_ptr<libp2p::kaddht::Dht> dht_;
  std::unique_ptr<pubsub::PubSub> pubsub_;
  std::unique_ptr<pubsub::PubSub> revadid_;
  std::shared_ptr<libp2p::discovery::RoutingDiscovery> disc_;

  const NetworkOptions options_;
  const config::Reader& config_;
  std::once_flag stopped_;
  // The Network's own tasks (bootstrap dials, directory reader and connectors).
  sync::TaskGroup tasks_;
};

// A Network for the node's own stream ID; nothing is built until Start.
std::shared_ptr<Network> NewNetwork(const sync::Context& ctx, std::string ownedStreamID,
                                    NetworkOptions options = {});

}  // namespace corvex::relay::network
