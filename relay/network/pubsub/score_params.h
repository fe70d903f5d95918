// The parameters of the mesh router's peer score, and the score thresholds the router
// compares it with.
//
// A peer's score is the sum of seven terms: per scored topic, time in the mesh (P1), first
// deliveries (P2), the squared deficit of mesh deliveries (P3), the sticky mesh failure
// penalty (P3b) and squared invalid deliveries (P4), each topic's sum times its weight and
// the total capped; then the application's own score (P5), the squared surplus of peers
// sharing an IP (P6) and the squared excess of the behaviour penalty (P7).
//
// Every weight, factor and cap is a double and every span a steady-clock duration. The
// scorer uses them without checks, so a component is only built from parameters that
// validate() accepts: positive decay interval and mesh quantum, decays in (0, 1),
// penalty weights not positive, reward weights not negative.
//
// Thread safety: plain values; once handed to a scorer they are not changed.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "platform/error/error.h"
#include "platform/libp2p/peer_id.h"

namespace corvex::relay::network::pubsub {

struct TopicScoreParams {
  double TopicWeight = 0;

  // P1: whole quanta spent in the mesh, capped.
  double TimeInMeshWeight = 0;
  std::chrono::nanoseconds TimeInMeshQuantum{0};
  double TimeInMeshCap = 0;

  // P2: messages first delivered by the peer, decaying, capped.
  double FirstMessageDeliveriesWeight = 0;
  double FirstMessageDeliveriesDecay = 0;
  double FirstMessageDeliveriesCap = 0;

  // P3: mesh deliveries below the threshold, once the peer has been in the mesh longer
  // than the activation span; duplicates count within the window after validation.
  double MeshMessageDeliveriesWeight = 0;
  double MeshMessageDeliveriesDecay = 0;
  double MeshMessageDeliveriesCap = 0;
  double MeshMessageDeliveriesThreshold = 0;
  std::chrono::nanoseconds MeshMessageDeliveriesWindow{0};
  std::chrono::nanoseconds MeshMessageDeliveriesActivation{0};

  // P3b: the P3 deficit kept when the peer leaves the mesh.
  double MeshFailurePenaltyWeight = 0;
  double MeshFailurePenaltyDecay = 0;

  // P4: invalid messages, squared.
  double InvalidMessageDeliveriesWeight = 0;
  double InvalidMessageDeliveriesDecay = 0;

  // Accepts parameters the scorer can use; otherwise says which one is wrong.
  Status validate() const;
};

struct PeerScoreParams {
  // Only these topics are scored.
  std::map<std::string, TopicScoreParams> Topics;
  // Cap on the sum of the topic terms; 0 or less means none.
  double TopicScoreCap = 0;

  // P5.
  std::function<double(const libp2p::PeerId&)> AppSpecificScore;
  double AppSpecificWeight = 0;

  // P6: peers beyond the threshold on one IP (or IPv6 /64), squared.
  double IPColocationFactorWeight = 0;
  int IPColocationFactorThreshold = 0;
  std::set<std::string> IPColocationFactorWhitelist;

  // P7: router penalties beyond the threshold, squared.
  double BehaviourPenaltyWeight = 0;
  double BehaviourPenaltyThreshold = 0;
  double BehaviourPenaltyDecay = 0;

  // Period of the decay step; a decayed counter below DecayToZero becomes 0.
  std::chrono::nanoseconds DecayInterval{0};
  double DecayToZero = 0;

  // How long a disconnected peer's counters are kept when its score is not positive.
  std::chrono::nanoseconds RetainScore{0};

  // Also validates every topic's parameters.
  Status validate() const;
};

// The router's score thresholds. A peer below GossipThreshold gets no gossip and its
// gossip is ignored; below PublishThreshold it is not published to; below
// GraylistThreshold its RPCs are dropped. Peer exchange is followed only from peers at
// or above AcceptPXThreshold, and when a mesh's median score falls below
// OpportunisticGraftThreshold better peers are grafted.
struct PeerScoreThresholds {
  double GossipThreshold = 0;
  double PublishThreshold = 0;
  double GraylistThreshold = 0;
  double AcceptPXThreshold = 0;
  double OpportunisticGraftThreshold = 0;

  // GraylistThreshold <= PublishThreshold <= GossipThreshold <= 0; the other two >= 0.
  Status validate() const;
};

}  // namespace corvex::relay::network::pubsub
