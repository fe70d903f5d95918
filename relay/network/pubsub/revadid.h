// RevaDidRouter: the router of the live instance. For each live topic it builds a push
// tree rooted at the topic's owner: every node takes at most four children and, except the
// owner, one parent; a message newer than anything the node holds goes from parent to
// children only. Once a second each node tells its parent and a few other topic peers the
// newest sequence number it holds (an IHAVE carrying that one `seqno`), seeks or switches
// parents by those numbers, and drops children that fall too far behind. GRAFT and PRUNE
// carry a `direction`: up the tree (DirectionUpstream) or down it (DirectionDownstream).
//
// Threads. All router state belongs to the engine's event loop: the engine calls every
// PubSubRouter member there (Attach before the loop starts), and the heartbeat is handed
// to the loop by a timer task. The connector tasks only read the connect queue and dial.
// The LiveCache has its own lock. Sends never wait: a full peer queue drops the RPC, and
// its GRAFT and PRUNE entries are kept for the next RPC to that peer.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "relay/network/pubsub/livecache.h"
#include "relay/network/pubsub/pubsub.h"
#include "relay/network/pubsub/router.h"
#include "relay/network/pubsub/rpc_split.h"

namespace corvex::relay::network::pubsub {

inline constexpr char RevaDidID[] = "flarn/revadid/1.0.0";

inline constexpr size_t RevaDidCacheSize = 30;
inline constexpr std::chrono::seconds RevaDidCacheTTL{60};
inline constexpr std::chrono::milliseconds RevaDidInitialDelay{100};
inline constexpr std::chrono::seconds RevaDidHeartbeatInterval{1};
inline constexpr std::chrono::seconds RevaDidPendingTimeout{8};
inline constexpr std::chrono::seconds RevaDidMinParentAge{10};
inline constexpr uint64_t RevaDidSwitchMargin = 12;
inline constexpr uint64_t RevaDidLagLimit = 30;
inline constexpr std::chrono::seconds RevaDidChildGrace{60};
inline constexpr std::chrono::seconds RevaDidBackoff{60};
inline constexpr uint64_t RevaDidPruneBackoffSeconds = 60;
// A peer's PRUNE may ask for any back-off; longer than this is taken as this.
inline constexpr std::chrono::hours RevaDidMaxBackoff{24};
inline constexpr uint64_t RevaDidCleanupTicks = 15;
inline constexpr std::chrono::seconds RevaDidCleanupSlack{2};
inline constexpr uint64_t RevaDidTopologyTicks = 60;
inline constexpr int RevaDidMaxControlRPCs = 10;
inline constexpr size_t RevaDidMaxPXPeers = 16;
inline constexpr size_t RevaDidConnectQueue = 128;
inline constexpr int RevaDidConnectors = 8;
inline constexpr std::chrono::seconds RevaDidConnectTimeout{30};
// A parent that has let the node fall behind a neighbour for this long, without the node
// getting anything newer meanwhile, is taken for stalled: the node then asks the best
// neighbour without waiting until it is the switching margin ahead. Pushes normally reach
// a node well within a second of its neighbours, whose IHAVEs come once a second.
inline constexpr std::chrono::seconds RevaDidStallTimeout{1};
// A node whose own heartbeats were this far apart was held up itself (stopped, or starved
// of processor time). What it reads first after that may be far older than what its
// sockets hold behind it, among it the PRUNEs of children that left meanwhile: for
// RevaDidSettle it keeps the pushes it would make and sends them, oldest first, to the
// children it still has once that time is over. Meanwhile the limit of control RPCs per
// peer and heartbeat interval does not apply, since what the node reads then was sent over
// the whole hold-up.
inline constexpr std::chrono::seconds RevaDidHeldUpGap{3};
inline constexpr std::chrono::seconds RevaDidSettle{1};
// A number more than this far beyond the node's reference is taken for forged, whoever
// names it: such a message is not taken and such a claim is not recorded. The reference is
// the newest number the node holds or, while it holds none, the lower median of its
// neighbours' claims. A stream moves on by one a message, and a node's newest message is
// younger than the cache's lifetime, so an honest number stays far inside this.
inline constexpr uint64_t RevaDidMaxLead = 1024;
// A parent must deliver what it claims. A candidate whose acceptance comes without messages
// up to the number it was chosen for is refused, and a parent that does not deliver a number
// it claims within RevaDidProveTimeout is left; either is backed off for RevaDidLiarBackoff.
// An honest parent's pushes come before its IHAVEs, on the same stream.
inline constexpr std::chrono::seconds RevaDidProveTimeout{6};
inline constexpr std::chrono::minutes RevaDidLiarBackoff{10};
// Until it has a child, the owner searches for the peers of its own topic this often (its
// viewers advertise the topic; it does not), and not at all once it has one.
inline constexpr std::chrono::seconds RevaDidOwnerSearchInterval{10};

// Whether a catch-up may start at a live message: for a stream, a segment's first slice.
// A newcomer of which nothing is known is caught up from the newest such message on.
using CatchUpStart = std::function<bool(const pb::Message&)>;

struct parentEntry {
  PeerId id;  // empty: no parent
  sync::TimePoint added{};
};

struct pendingParentEntry {
  PeerId id;
  sync::TimePoint requestedAt{};
  uint64_t claimed = 0;  // the number the candidate was asked for
};

// What the node knows of a neighbour's progress on a topic. Entries age with the cache: one
// that has not changed for RevaDidCacheTTL counts as unknown, since a stream that paused
// that long is empty in every cache.
struct peerProgress {
  uint64_t seq = 0;        // its number: set by its IHAVEs, raised by what it hands over
  uint64_t delivered = 0;  // the highest number it has handed over itself
  sync::TimePoint at{};
};

class RevaDidRouter : public PubSubRouter {
 public:
  // `now` (the steady clock by default) times parents, requests, back-offs and graces.
  explicit RevaDidRouter(std::string ownedTopic, NowFunction now = {});
  // Set before the router is attached; without it a newcomer gets only the newest message
  // when accepted.
  void SetCatchUpStart(CatchUpStart start) { catchUpStart_ = std::move(start); }
  RevaDidRouter(const RevaDidRouter&) = delete;
  RevaDidRouter& operator=(const RevaDidRouter&) = delete;

  bool AcceptFrom(const PeerId& peer) override;
  // Takes a live message from the topic's parent alone, and on the owned topic none but the
  // node's own; never one whose number is far beyond the node's. What the pending candidate
  // hands over (the catch-up before its acceptance) is held, at most a window of it, and
  // admitted once the candidate is taken as the parent; dropped when it is not.
  bool AcceptMessage(const Message& m) override;
  void AddPeer(const PeerId& peer, const std::string& protocol) override;
  void Attach(PubSub* p) override;
  bool EnoughPeers(const std::string& topic, int suggested) override;
  void HandleRPC(const RPCPtr& rpc) override;
  void Join(const std::string& topic) override;
  void Leave(const std::string& topic) override;
  std::vector<std::string> Protocols() override;
  void Publish(const MessagePtr& msg) override;
  void RemovePeer(const PeerId& peer) override;

  // One heartbeat; the timer task hands it to the event loop once a second.
  void heartbeat();

  // Read-outs for the node's status and for tests (event loop only).
  const std::string& ownedTopic() const { return ownedTopic_; }
  PeerId parent(const std::string& topic) const;
  std::set<PeerId> children(const std::string& topic) const;
  std::optional<PeerId> pendingParent(const std::string& topic) const;
  LiveCache& lcache() { return lcache_; }
  bool inBackoff(const std::string& topic, const PeerId& p) const;
  sync::TimePoint backoffUntil(const std::string& topic, const PeerId& p) const;
  std::optional<uint64_t> knownSeq(const std::string& topic, const PeerId& p) const;

 protected:
  // What the router reads of its engine and host; tests stand in for them.
  virtual const PeerId& self() const;
  virtual std::vector<std::string> joinedTopics() const;
  virtual bool joined(const std::string& topic) const;
  virtual std::set<PeerId> topicPeers(const std::string& topic) const;
  virtual std::shared_ptr<PeerQueue> outbound(const PeerId& peer) const;
  virtual size_t maxMessageSize() const;
  virtual void protect(const PeerId& peer, const std::string& topic);
  virtual void unprotect(const PeerId& peer, const std::string& topic);
  // Admits a message AcceptMessage held back, as a received one (the engine's own path:
  // seen cache, validation, local delivery, then Publish).
  virtual void admit(const MessagePtr& m);

  sync::TimePoint now() const { return now_(); }

 private:
  using TopicSet = std::set<std::string>;

  void handleGraft(const PeerId& from, const pb::ControlGraft& g, TopicSet& graftTopics,
                   std::map<std::string, int32_t>& pruneReplies, TopicSet& graftReplies);
  void handlePrune(const PeerId& from, const pb::ControlPrune& pr, const TopicSet& graftTopics);
  void reply(const PeerId& to, const std::map<std::string, int32_t>& pruneReplies,
             const TopicSet& graftReplies);
  // Catch-up for a child just taken: what it lacks above its known number, or, when its
  // number is unknown or behind the window, the message in progress from its start (else
  // the newest); never a message it authored or was sent within the window. A refusal
  // carries none: the asker takes messages from its parent alone.
  void catchUp(const PeerId& to, const std::string& topic, RPC& out);
  // Of `cached` (oldest first), those from the newest one at which a catch-up may start;
  // empty when none may.
  std::vector<WireMessagePtr> fromLastStart(const std::vector<WireMessagePtr>& cached) const;
  // Notes that the node knows of a neighbour ahead of it on `topic`.
  void noteAhead(const std::string& topic, uint64_t seq);
  // Whether the node takes a message of `topic` numbered `seq` from `sender`.
  bool takes(const std::string& topic, const PeerId& sender, uint64_t seq);
  // The node's reference for `topic` (see RevaDidMaxLead); UINT64_MAX when it has none.
  uint64_t reference(const std::string& topic);
  // Whether `seq` lies within RevaDidMaxLead of that reference.
  bool credible(const std::string& topic, uint64_t seq);
  // The fresh entry of `p` on `topic`, or null.
  const peerProgress* progress(const std::string& topic, const PeerId& p) const;
  uint64_t deliveredBy(const std::string& topic, const PeerId& p) const;
  // The entry of `p` on `topic`, made anew when it has aged.
  peerProgress& freshProgress(const std::string& topic, const PeerId& p);
  // `p` handed over `seq`: its number and its delivered number rise to it.
  const peerProgress& noteDelivered(const std::string& topic, const PeerId& p, uint64_t seq);
  // The parent claims `seq`: what it has not delivered yet is owed from now on.
  void owe(const std::string& topic, uint64_t seq);
  // Leaves the parent of `topic` that did not deliver what it claimed.
  void leaveLiar(const std::string& topic, const char* why);
  // What was last sent to `p` on `topic` within the cache's lifetime (0: nothing).
  uint64_t sentUpTo(const std::string& topic, const PeerId& p) const;
  void noteSent(const std::string& topic, const PeerId& p, uint64_t seq);
  // Drops the pushes of `topic` still queued for a child that has gone.
  void dropQueuedPushes(const PeerId& child, const std::string& topic);
  // Starts a settling time when the heartbeats show that the node was held up; true while
  // one lasts.
  bool settling();
  // Pushes `msg` to the topic's children but its sender and author (and those known to hold
  // it already, when `skipHolders`).
  void push(const std::string& topic, const WireMessagePtr& msg, const PeerId& sender,
            bool skipHolders);
  // Sends the pushes kept while settling, once the settling time is over.
  void releaseHeld();

  std::optional<PeerId> shouldFindParent(const std::string& topic);
  std::pair<PeerId, uint64_t> networkSeq(const std::string& topic);
  void emitGossip();
  void sendGraftPrune(const std::map<PeerId, std::vector<std::string>>& tograft,
                      std::map<PeerId, std::vector<std::string>> toprune);
  void flush();
  // Both true when the whole RPC was queued.
  bool sendRPC(const PeerId& to, const RPCPtr& out);
  bool doSendRPC(const PeerId& to, const std::shared_ptr<PeerQueue>& q, const RPCPtr& out);
  void doDropRPC(const PeerId& to, const RPCPtr& out, const std::string& reason);
  pb::ControlPrune makePrune(const std::string& topic, int32_t direction) const;
  void sendPrune(const PeerId& to, const std::string& topic, int32_t direction);
  void pxConnect(std::vector<pb::PeerInfo> peers);
  void connector(std::stop_token stop);

  bool isChild(const std::string& topic, const PeerId& p) const;
  void resetParent(const std::string& topic);
  void setParent(const std::string& topic, const PeerId& p);
  void addBackoff(const std::string& topic, const PeerId& p, sync::Duration d);
  void addGrace(const std::string& topic, const PeerId& p, sync::Duration d);
  bool inGrace(const std::string& topic, const PeerId& p) const;
  std::string tag() const;
  std::string tag(const std::string& topic) const;

  PubSub* p_ = nullptr;
  std::string ownedTopic_;
  std::map<std::string, parentEntry> parent_;
  std::map<std::string, std::set<PeerId>> children_;
  LiveCache lcache_;
  std::map<std::string, std::map<PeerId, peerProgress>> peerSeq_;
  std::map<std::string, pendingParentEntry> pendingParent_;
  // What the pending candidate handed over before its acceptance, per topic, oldest first.
  std::map<std::string, std::vector<MessagePtr>> offered_;
  std::map<PeerId, std::vector<pb::ControlIHave>> gossip_;
  std::map<PeerId, pb::ControlMessage> control_;
  std::map<PeerId, int> rpcCount_;
  std::map<std::string, std::map<PeerId, sync::TimePoint>> backoff_;
  std::map<std::string, std::map<PeerId, sync::TimePoint>> grace_;
  // Since when the node has known of a neighbour ahead of it, per topic; cleared when it
  // gets something newer.
  std::map<std::string, sync::TimePoint> behindSince_;
  // What the parent has claimed and not delivered yet, per topic, and since when.
  struct debt {
    uint64_t seq = 0;
    sync::TimePoint since{};
  };
  std::map<std::string, debt> owed_;
  // The newest number sent to each peer per topic, by push or catch-up, and when: a peer is
  // not sent a cached message twice within the cache's lifetime, however often it asks.
  struct sentEntry {
    uint64_t upTo = 0;
    sync::TimePoint at{};
  };
  std::map<std::string, std::map<PeerId, sentEntry>> sentTo_;
  // Peers told off this heartbeat interval for pushing while not the parent, per topic: one
  // PRUNE an interval each, however many messages they push.
  std::set<std::pair<std::string, PeerId>> toldOff_;
  // When the owner last searched for its topic's peers.
  sync::TimePoint ownerSearchAt_{};
  CatchUpStart catchUpStart_;
  // The last heartbeat, and the end of the settling time after a hold-up (see
  // RevaDidHeldUpGap); the pushes kept meanwhile, per topic, oldest first, with the peer
  // each came from.
  sync::TimePoint lastBeat_{};
  sync::TimePoint settleUntil_{};
  std::map<std::string, std::vector<std::pair<WireMessagePtr, PeerId>>> held_;
  std::shared_ptr<sync::Chan<connectInfo>> connect_;
  pubsubTracer* tracer_ = nullptr;
  uint64_t heartbeatTicks_ = 0;
  // D_ and the two switches belong to eager push and peer exchange, which nothing turns on.
  [[maybe_unused]] int D_ = 4;
  int Dhi_ = 4;
  int Dlazy_ = 6;
  [[maybe_unused]] bool enablePX_ = false;
  [[maybe_unused]] bool enableEagerPush_ = false;
  NowFunction now_;
  std::string selfText_;  // "[<own ID>]", set by Attach before any task starts
};

// The live instance: an engine on `host` driven by a RevaDidRouter that owns
// `ownedTopic`. Messages are neither signed nor accepted with a signature, whatever `opts`
// say.
Expected<std::unique_ptr<PubSub>> NewRevaDid(const sync::Context& ctx, libp2p::host::Host* host,
                                             const std::string& ownedTopic,
                                             std::vector<Option> opts = {});
// The same with a router the caller built (tests give it a clock).
Expected<std::unique_ptr<PubSub>> NewRevaDidWith(const sync::Context& ctx, libp2p::host::Host* host,
                                                 std::shared_ptr<RevaDidRouter> rt,
                                                 std::vector<Option> opts = {});

}  // namespace corvex::relay::network::pubsub
