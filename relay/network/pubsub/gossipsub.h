// GossipSubRouter: the mesh router of the chat instance. Per joined topic it keeps a mesh
// of about D peers that receive every message in full; for topics published to without
// joining, a fanout set that expires a while after the last publish; lazy gossip (IHAVE)
// about recent messages towards peers outside the mesh, answered by IWANT; GRAFT/PRUNE to
// add and remove mesh links, with back-off after a PRUNE; an outbound-connection quota in
// every mesh; and bounds on how much work one peer's IHAVEs can cause per heartbeat.
// Flood publishing, direct peers and offered peer exchange are absent. Peer scores and
// IWANT promises are absent too unless WithPeerScore installs them: without it every
// score reads 0 and every threshold is 0.0. Peer exchange offered by others in their
// PRUNEs is followed.
//
// Thread contract: every PubSubRouter call and the heartbeat run on the engine's event
// loop, so the tables have no lock. The heartbeat timer and the connector tasks run as
// engine tasks and end with the engine; the connect queue is the one object they share
// with the loop. Accessors marked "event loop only" must be called there (PubSub::eval).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/libp2p/peer_record.h"
#include "relay/network/pubsub/gossip_tracer.h"
#include "relay/network/pubsub/mcache.h"
#include "relay/network/pubsub/pubsub.h"
#include "relay/network/pubsub/score.h"
#include "relay/network/pubsub/tag_tracer.h"

namespace corvex::relay::network::pubsub {

inline constexpr char GossipSubID_v10[] = "/meshsub/1.0.0";
inline constexpr char GossipSubID_v11[] = "/meshsub/1.1.0";
inline constexpr char FloodSubID[] = "/floodsub/1.0.0";

inline constexpr int GossipSubD = 6;
inline constexpr int GossipSubDlo = 5;
inline constexpr int GossipSubDhi = 12;
inline constexpr int GossipSubDscore = 4;
inline constexpr int GossipSubDout = 2;
inline constexpr int GossipSubDlazy = 6;
inline constexpr int GossipSubHistoryLength = 5;
inline constexpr int GossipSubHistoryGossip = 3;
inline constexpr double GossipSubGossipFactor = 0.25;
inline constexpr int GossipSubGossipRetransmission = 3;
inline constexpr std::chrono::milliseconds GossipSubHeartbeatInitialDelay{100};
inline constexpr std::chrono::seconds GossipSubHeartbeatInterval{1};
inline constexpr std::chrono::seconds GossipSubFanoutTTL{60};
inline constexpr int GossipSubPrunePeers = 16;
inline constexpr std::chrono::seconds GossipSubPruneBackoff{60};
inline constexpr int GossipSubConnectors = 8;
inline constexpr int GossipSubMaxPendingConnections = 128;
inline constexpr std::chrono::seconds GossipSubConnectionTimeout{30};
inline constexpr uint64_t GossipSubDirectConnectTicks = 300;
inline constexpr std::chrono::seconds GossipSubDirectConnectInitialDelay{1};
inline constexpr uint64_t GossipSubOpportunisticGraftTicks = 60;
inline constexpr int GossipSubOpportunisticGraftPeers = 2;
inline constexpr std::chrono::seconds GossipSubGraftFloodThreshold{10};
inline constexpr int GossipSubMaxIHaveLength = 5000;
inline constexpr int GossipSubMaxIHaveMessages = 10;
// The longest back-off a peer's PRUNE can ask for; larger values are held at this, so an
// expiry never overflows the clock.
inline constexpr std::chrono::hours kMaxPeerBackoff{24 * 365};

// The timing of a router; the defaults are the constants above. Tests shorten them.
struct GossipSubTiming {
  std::chrono::milliseconds heartbeatInitialDelay = GossipSubHeartbeatInitialDelay;
  std::chrono::milliseconds heartbeatInterval = GossipSubHeartbeatInterval;
  std::chrono::milliseconds fanoutTTL = GossipSubFanoutTTL;
  std::chrono::milliseconds pruneBackoff = GossipSubPruneBackoff;
};

class GossipSubRouter : public PubSubRouter {
 public:
  using Clock = std::chrono::system_clock;

  GossipSubRouter(libp2p::host::Host* host, GossipSubTiming timing);
  GossipSubRouter(const GossipSubRouter&) = delete;
  GossipSubRouter& operator=(const GossipSubRouter&) = delete;

  bool AcceptFrom(const PeerId& peer) override;
  void AddPeer(const PeerId& peer, const std::string& protocol) override;
  void Attach(PubSub* p) override;
  bool EnoughPeers(const std::string& topic, int suggested) override;
  void HandleRPC(const RPCPtr& rpc) override;
  void Join(const std::string& topic) override;
  void Leave(const std::string& topic) override;
  std::vector<std::string> Protocols() override;
  void Publish(const MessagePtr& msg) override;
  void RemovePeer(const PeerId& peer) override;

  const std::shared_ptr<tagTracer>& tags() const { return tagTracer_; }
  // The peer-score component and the promise tracker; null unless WithPeerScore was given.
  const std::shared_ptr<peerScore>& peerScorer() const { return score_; }
  const std::shared_ptr<gossipTracer>& promises() const { return gossipTracer_; }

  // Event loop only: views for diagnostics and tests.
  std::set<PeerId> MeshPeers(const std::string& topic) const;
  std::set<PeerId> FanoutPeers(const std::string& topic) const;
  bool Outbound(const PeerId& peer) const;
  // The back-off expiry of (peer, topic), if an entry exists.
  std::optional<Clock::time_point> Backoff(const std::string& topic, const PeerId& peer) const;
  uint64_t heartbeatTicks() const { return heartbeatTicks_; }

 private:
  using PeerFilter = std::function<bool(const PeerId&)>;
  using TopicLists = std::unordered_map<PeerId, std::vector<std::string>>;

  friend Option WithPeerScore(PeerScoreParams params, PeerScoreThresholds thresholds);
  friend Option WithPeerScoreInspect(PeerScoreInspectFn fn, std::chrono::nanoseconds period);
  friend Option WithOwnedTopic(std::string topic);

  // 0 without a peer-score component; during a heartbeat, the value first read in it.
  double score(const PeerId& p) const;
  void applyIwantPenalties();
  std::vector<PeerId> getPeers(const std::string& topic, int count, const PeerFilter& filter);
  void heartbeatTimer();
  void heartbeat();
  void clearBackoff();
  void cutMesh(const std::string& topic, std::set<PeerId>& mesh, TopicLists& toprune);
  void emitGossip(const std::string& topic, const std::set<PeerId>& exclude);
  void enqueueGossip(const PeerId& p, pb::ControlIHave ihave);
  void sendGraftPrune(TopicLists& tograft, TopicLists& toprune,
                      const std::unordered_set<PeerId>& noPX);
  void flush();
  void graftPeer(const PeerId& p, const std::string& topic, std::set<PeerId>& mesh,
                 TopicLists& tograft);
  void prunePeer(const PeerId& p, const std::string& topic, std::set<PeerId>& mesh,
                 TopicLists& toprune);

  std::vector<pb::ControlIWant> handleIHave(const PeerId& p, const pb::ControlMessage& ctl);
  std::vector<std::shared_ptr<const pb::Message>> handleIWant(const PeerId& p,
                                                              const pb::ControlMessage& ctl);
  std::vector<pb::ControlPrune> handleGraft(const PeerId& p, const pb::ControlMessage& ctl);
  void handlePrune(const PeerId& p, const pb::ControlMessage& ctl);
  void pxConnect(std::vector<pb::PeerInfo> peers);
  void connector();

  pb::ControlPrune makePrune(const PeerId& p, const std::string& topic, bool doPX);
  void addBackoff(const PeerId& p, const std::string& topic);
  void doAddBackoff(const PeerId& p, const std::string& topic, Clock::duration interval);

  void sendRPC(const PeerId& p, const RPCPtr& rpc);
  void doSendRPC(const RPCPtr& rpc, const PeerId& p, PeerQueue& q);
  void doDropRPC(const RPCPtr& rpc, const PeerId& p, const std::string& reason);
  void piggybackControl(const PeerId& p, RPC& out, const pb::ControlMessage& ctl);

  struct ConnectInfo {
    PeerId p;
    std::optional<libp2p::PeerRecord> record;
  };

  PubSub* p_ = nullptr;
  libp2p::host::Host* host_;
  GossipSubTiming timing_;
  std::unordered_map<PeerId, std::string> peers_;
  std::unordered_set<PeerId> direct_;
  std::map<std::string, std::set<PeerId>> mesh_;
  std::map<std::string, std::set<PeerId>> fanout_;
  std::map<std::string, Clock::time_point> lastpub_;
  std::unordered_map<PeerId, std::vector<pb::ControlIHave>> gossip_;
  std::unordered_map<PeerId, pb::ControlMessage> control_;
  std::unordered_map<PeerId, int> peerhave_;
  std::unordered_map<PeerId, int> iasked_;
  std::unordered_map<PeerId, bool> outbound_;
  std::map<std::string, std::unordered_map<PeerId, Clock::time_point>> backoff_;
  std::shared_ptr<sync::Chan<ConnectInfo>> connect_;
  MessageCache mcache_;
  pubsubTracer* tracer_ = nullptr;
  std::string ownedTopic_;  // set by WithOwnedTopic before the loop runs; may be empty
  std::shared_ptr<tagTracer> tagTracer_;
  std::shared_ptr<peerScore> score_;
  std::shared_ptr<gossipTracer> gossipTracer_;
  // Set for the length of a heartbeat: each peer's score is read once and kept, so that
  // one heartbeat's decisions (and the sort of an oversized mesh) see one value.
  mutable std::optional<std::unordered_map<PeerId, double>> heartbeatScores_;
  bool doPX_ = false;
  double acceptPXThreshold_ = 0, gossipThreshold_ = 0, publishThreshold_ = 0,
         graylistThreshold_ = 0, opportunisticGraftThreshold_ = 0;
  bool floodPublish_ = false;
  uint64_t heartbeatTicks_ = 0;
  int D_ = GossipSubD, Dlo_ = GossipSubDlo, Dhi_ = GossipSubDhi, Dscore_ = GossipSubDscore,
      Dout_ = GossipSubDout, Dlazy_ = GossipSubDlazy;
  uint64_t directConnectTicks_ = GossipSubDirectConnectTicks;
  uint64_t opportunisticGraftTicks_ = GossipSubOpportunisticGraftTicks;
};

// Installs a peer-score component with these parameters and thresholds, and the IWANT
// promise tracker whose broken promises it penalises. Fails when either does not
// validate, or when the engine's router is not a GossipSubRouter.
Option WithPeerScore(PeerScoreParams params, PeerScoreThresholds thresholds);
// Calls `fn` with every scored peer's score every `period`; after WithPeerScore.
Option WithPeerScoreInspect(PeerScoreInspectFn fn, std::chrono::nanoseconds period);
// The node's own stream topic, which it joins without subscribing: the node owns it, so
// topic discovery has nothing to look for there (EnoughPeers answers true). Fails when the
// engine's router is not a GossipSubRouter.
Option WithOwnedTopic(std::string topic);

// Builds the router, installs its tag tracer as the engine's last option and builds the
// engine. `router`, when given, receives the router (for diagnostics).
Expected<std::unique_ptr<PubSub>> NewGossipSub(const sync::Context& ctx, libp2p::host::Host* host,
                                               std::vector<Option> opts = {},
                                               GossipSubTiming timing = {},
                                               std::shared_ptr<GossipSubRouter>* router = nullptr);

}  // namespace corvex::relay::network::pubsub
