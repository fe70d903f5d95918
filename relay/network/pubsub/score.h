// PeerScore: the mesh router's peer-score component. It keeps per-peer and per-topic
// counters, fed by the engine's trace events (deliveries, rejections, duplicates, mesh
// joins and departures, connections) and by the router's penalties, and turns them into
// a score with the terms P1 to P7 of score_params.h.
//
// Counters decay every DecayInterval; a disconnected peer whose score was not positive
// keeps its counters for RetainScore (first deliveries cleared, a mesh failure charged),
// so leaving and coming back does not wash a bad record. Each message ID has a delivery
// record for 120 s, which tells a first delivery from a duplicate and remembers who sent
// the message while it was being validated, so that they share the verdict.
//
// Thread contract: one mutex guards everything. The router's calls arrive on the event
// loop, trace events also from validation workers, and the background task (decay, IP
// refresh, record clean-up, inspection) on its own thread; all may overlap. The
// application score function and the connection-address source are called under the
// mutex and must not call back into the scorer. Inspection callbacks get maps built under
// the mutex and run without it.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/libp2p/multiaddr.h"
#include "platform/sync/context.h"
#include "relay/network/pubsub/score_params.h"
#include "relay/network/pubsub/time_cache.h"
#include "relay/network/pubsub/tracer.h"

namespace corvex::relay::network::pubsub {

class PubSub;

// How often the IPs of connected peers are read again and old delivery records dropped.
inline constexpr std::chrono::minutes kScoreIPRefreshInterval{1};
inline constexpr std::chrono::minutes kDeliveryRecordsGCInterval{1};

struct TopicScoreSnapshot {
  std::chrono::nanoseconds TimeInMesh{0};  // 0 when not in the mesh
  double FirstMessageDeliveries = 0;
  double MeshMessageDeliveries = 0;
  double InvalidMessageDeliveries = 0;
};

struct PeerScoreSnapshot {
  double Score = 0;
  std::map<std::string, TopicScoreSnapshot> Topics;
  double AppSpecificScore = 0;  // unweighted
  double IPColocationFactor = 0;
  double BehaviourPenalty = 0;
};

using PeerScoreInspectFn = std::function<void(const std::unordered_map<PeerId, double>&)>;
using ExtendedPeerScoreInspectFn =
    std::function<void(const std::unordered_map<PeerId, PeerScoreSnapshot>&)>;
// The remote addresses of the open connections to a peer.
using ConnAddrsFunction = std::function<std::vector<libp2p::Multiaddr>(const PeerId&)>;

// The IP texts a peer is counted under, from its connections' remote addresses: an IPv4
// address as dotted text, an IPv6 address as its text and the text of its /64 prefix.
// Addresses without an IP and loopback addresses count for nothing.
std::vector<std::string> IPsOfAddrs(const std::vector<libp2p::Multiaddr>& addrs);

// Delivery status of a message ID.
enum class DeliveryStatus : int {
  kUnknown = 0,
  kValid = 1,
  kInvalid = 2,
  kIgnored = 3,
  kThrottled = 4
};

class PeerScore : public internalTracer {
 public:
  // `params` must pass validate(). `now` is the clock of every counter and expiry (the
  // steady clock by default); tests step it.
  explicit PeerScore(PeerScoreParams params, NowFunction now = {});
  PeerScore(const PeerScore&) = delete;
  PeerScore& operator=(const PeerScore&) = delete;

  // Inspection: called every `period` and once when the background task ends. Set before
  // Start.
  void SetInspect(PeerScoreInspectFn fn, std::chrono::nanoseconds period);
  void SetInspectEx(ExtendedPeerScoreInspectFn fn, std::chrono::nanoseconds period);

  // Takes the engine's message-ID function and host, and starts the background task as
  // one of the engine's tasks. *p outlives the scorer's use of it.
  void Start(PubSub* p);
  // The same without an engine and without the background task: the caller runs the
  // steps below itself (tests, on a stepped clock).
  void Start(MsgIdFunction msg_id, ConnAddrsFunction conn_addrs);

  // 0 for a peer without counters.
  double Score(const PeerId& p);
  // Adds to a known peer's behaviour penalty.
  void AddPenalty(const PeerId& p, int count);
  // The peer's counters and terms, if it has any.
  std::optional<PeerScoreSnapshot> Snapshot(const PeerId& p);

  // internalTracer
  void AddPeer(const PeerId& p, const std::string& protocol) override;
  void RemovePeer(const PeerId& p) override;
  void Join(const std::string&) override {}
  void Leave(const std::string&) override {}
  void Graft(const PeerId& p, const std::string& topic) override;
  void Prune(const PeerId& p, const std::string& topic) override;
  void ValidateMessage(const Message& m) override;
  void DeliverMessage(const Message& m) override;
  void RejectMessage(const Message& m, std::string_view reason) override;
  void DuplicateMessage(const Message& m) override;

  // The background task's steps, each under the mutex.
  void refreshScores();
  void refreshIPs();
  void gcDeliveryRecords();
  void inspectScores();

 private:
  struct TopicStats {
    bool inMesh = false;
    sync::TimePoint graftTime{};
    std::chrono::nanoseconds meshTime{0};
    double firstMessageDeliveries = 0;
    double meshMessageDeliveries = 0;
    bool meshMessageDeliveriesActive = false;
    double meshFailurePenalty = 0;
    double invalidMessageDeliveries = 0;
  };
  struct PeerStats {
    bool connected = false;
    sync::TimePoint expire{};
    std::map<std::string, TopicStats> topics;
    std::vector<std::string> ips;
    double behaviourPenalty = 0;
  };
  struct DeliveryRecord {
    DeliveryStatus status = DeliveryStatus::kUnknown;
    sync::TimePoint firstSeen{};
    std::optional<sync::TimePoint> validated;
    std::unordered_set<PeerId> peers;
  };
  struct DeliveryEntry {
    std::string id;
    sync::TimePoint expire;
  };

  void background(const sync::Context& ctx);

  // mu_ held.
  double score(const PeerId& p, const PeerStats& ps) const;
  double colocationFactor(const PeerStats& ps) const;
  TopicStats* getTopicStats(PeerStats& ps, const std::string& topic);
  DeliveryRecord& getRecord(const std::string& id);
  void setIPs(const PeerId& p, const std::vector<std::string>& now_ips,
              const std::vector<std::string>& old_ips);
  void removeIPs(const PeerId& p, const std::vector<std::string>& ips);
  void markInvalidMessageDelivery(const PeerId& p, const Message& m);
  void markFirstMessageDelivery(const PeerId& p, const Message& m);
  void markDuplicateMessageDelivery(const PeerId& p, const Message& m,
                                    std::optional<sync::TimePoint> validated);
  void addMeshFailure(TopicStats& ts, const TopicScoreParams& tp);
  std::vector<std::string> getIPs(const PeerId& p) const;
  sync::TimePoint now() const { return now_(); }

  std::mutex mu_;
  const PeerScoreParams params_;
  const NowFunction now_;
  std::unordered_map<PeerId, PeerStats> peerStats_;
  std::unordered_map<std::string, std::unordered_set<PeerId>> peerIPs_;
  std::unordered_map<std::string, DeliveryRecord> records_;
  std::deque<DeliveryEntry> deliveryQueue_;
  MsgIdFunction msgID_ = DefaultMsgIdFn;
  ConnAddrsFunction connAddrs_;

  PeerScoreInspectFn inspect_;
  ExtendedPeerScoreInspectFn inspectEx_;
  std::chrono::nanoseconds inspectPeriod_{0};
  // Starts an inspection callback in a task of its own; inline without an engine.
  std::function<void(std::function<void()>)> spawn_;
};

}  // namespace corvex::relay::network::pubsub
