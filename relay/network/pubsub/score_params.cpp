/*
 * Decides whether score parameters and router thresholds can be used, and reports the first value
 * that is out of range. Small range predicates do the tests, and validation of the peer parameters
 * runs the topic validation for each topic before looking at its own fields. Most terms are
 * switched by their weight: with a weight of 0, the decays and caps belonging to it are not looked
 * at. Nothing is corrected or stored, so a caller has to act on the returned status.
 */
#include "relay/network/pubsub/score_params.h"

#include <cmath>

namespace corvex::relay::network::pubsub {

namespace {

// NaN fails every comparison, so each test is written as "what is allowed".
bool Finite(double v) { return std::isfinite(v); }
// Infinity is refused along with NaN, since an infinite weight times a counter of 0 would make the
// whole score NaN.
bool NotPositive(double v) { return Finite(v) && v <= 0; }
bool NotNegative(double v) { return Finite(v) && v >= 0; }
bool Positive(double v) { return Finite(v) && v > 0; }
// Both ends are excluded: a factor of 1 would keep a counter forever, and 0 would wipe it at the
// first decay step.
bool IsDecay(double v) { return Finite(v) && v > 0 && v < 1; }

Status Bad(const std::string& what) { return Fail("invalid score parameter: " + what); }

}  // namespace

Status TopicScoreParams::validate() const {
  if (!NotNegative(TopicWeight)) return Bad("TopicWeight must be >= 0");

  // The quantum divides the time in the mesh whenever the peer is in it, whatever the
  // weight, so it must be positive even when P1 is off.
  if (TimeInMeshQuantum <= std::chrono::nanoseconds::zero()) {
    return Bad("TimeInMeshQuantum must be positive");
  }
  if (!NotNegative(TimeInMeshWeight)) return Bad("TimeInMeshWeight must be >= 0");
  // A weight of 0 turns the term off, so its cap may keep the default 0. The terms below follow
  // the same pattern.
  if (TimeInMeshWeight != 0 && !Positive(TimeInMeshCap)) {
    return Bad("TimeInMeshCap must be positive");
  }

  if (!NotNegative(FirstMessageDeliveriesWeight)) {
    return Bad("FirstMessageDeliveriesWeight must be >= 0");
  }
  if (FirstMessageDeliveriesWeight != 0) {
    if (!IsDecay(FirstMessageDeliveriesDecay)) {
      return Bad("FirstMessageDeliveriesDecay must be in (0, 1)");
    }
    if (!Positive(FirstMessageDeliveriesCap)) return Bad("FirstMessageDeliveriesCap must be > 0");
  }

  if (!NotPositive(MeshMessageDeliveriesWeight)) {
    return Bad("MeshMessageDeliveriesWeight must be <= 0");
  }
  if (MeshMessageDeliveriesWeight != 0) {
    if (!IsDecay(MeshMessageDeliveriesDecay)) {
      return Bad("MeshMessageDeliveriesDecay must be in (0, 1)");
    }
    if (!Positive(MeshMessageDeliveriesCap)) return Bad("MeshMessageDeliveriesCap must be > 0");
    if (!Positive(MeshMessageDeliveriesThreshold)) {
      return Bad("MeshMessageDeliveriesThreshold must be > 0");
    }
    // The counter stops at the cap, so a higher threshold could not be met: with cap 9 and
    // threshold 10 even the best peer would keep a deficit of 1.
    if (MeshMessageDeliveriesThreshold > MeshMessageDeliveriesCap) {
      return Bad("MeshMessageDeliveriesThreshold must not exceed MeshMessageDeliveriesCap");
    }
    // A window of 0 is allowed, unlike an activation span of 0.
    if (MeshMessageDeliveriesWindow < std::chrono::nanoseconds::zero()) {
      return Bad("MeshMessageDeliveriesWindow must be >= 0");
    }
    if (MeshMessageDeliveriesActivation <= std::chrono::nanoseconds::zero()) {
      return Bad("MeshMessageDeliveriesActivation must be positive");
    }
  }

  if (!NotPositive(MeshFailurePenaltyWeight)) return Bad("MeshFailurePenaltyWeight must be <= 0");
  if (MeshFailurePenaltyWeight != 0 && !IsDecay(MeshFailurePenaltyDecay)) {
    return Bad("MeshFailurePenaltyDecay must be in (0, 1)");
  }

  if (!NotPositive(InvalidMessageDeliveriesWeight)) {
    return Bad("InvalidMessageDeliveriesWeight must be <= 0");
  }
  if (InvalidMessageDeliveriesWeight != 0 && !IsDecay(InvalidMessageDeliveriesDecay)) {
    return Bad("InvalidMessageDeliveriesDecay must be in (0, 1)");
  }
  return {};
}

Status PeerScoreParams::validate() const {
  // Topics are visited in name order and the first bad one ends the check, its name put before the
  // reason.
  for (const auto& [topic, tp] : Topics) {
    if (auto st = tp.validate(); !st) {
      return Fail("topic " + topic + ": " + st.error().message());
    }
  }
  if (!NotNegative(TopicScoreCap)) return Bad("TopicScoreCap must be >= 0 (0 for no cap)");
  // Checked whatever the weight, because calling an empty std::function throws.
  if (!AppSpecificScore) return Bad("AppSpecificScore is missing");
  // Either sign is accepted, as the application's score may itself be positive or negative.
  if (!Finite(AppSpecificWeight)) return Bad("AppSpecificWeight must be finite");

  if (!NotPositive(IPColocationFactorWeight)) return Bad("IPColocationFactorWeight must be <= 0");
  if (IPColocationFactorWeight != 0 && IPColocationFactorThreshold < 1) {
    return Bad("IPColocationFactorThreshold must be at least 1");
  }

  if (!NotPositive(BehaviourPenaltyWeight)) return Bad("BehaviourPenaltyWeight must be <= 0");
  if (BehaviourPenaltyWeight != 0 && !IsDecay(BehaviourPenaltyDecay)) {
    return Bad("BehaviourPenaltyDecay must be in (0, 1)");
  }
  if (!NotNegative(BehaviourPenaltyThreshold)) return Bad("BehaviourPenaltyThreshold must be >= 0");

  if (DecayInterval <= std::chrono::nanoseconds::zero()) {
    return Bad("DecayInterval must be positive");
  }
  if (!IsDecay(DecayToZero)) return Bad("DecayToZero must be in (0, 1)");
  if (RetainScore < std::chrono::nanoseconds::zero()) return Bad("RetainScore must be >= 0");
  return {};
}

// Each limit is compared with the one before, so the first test also bounds the other two by 0.
// The values -10, -20 and -40 pass, and so do the all-zero defaults, since equal limits are
// allowed.
Status PeerScoreThresholds::validate() const {
  if (!NotPositive(GossipThreshold)) return Bad("GossipThreshold must be <= 0");
  // The explicit finite test is needed because minus infinity would pass the comparison.
  if (!Finite(PublishThreshold) || PublishThreshold > GossipThreshold) {
    return Bad("PublishThreshold must be <= GossipThreshold");
  }
  if (!Finite(GraylistThreshold) || GraylistThreshold > PublishThreshold) {
    return Bad("GraylistThreshold must be <= PublishThreshold");
  }
  if (!NotNegative(AcceptPXThreshold)) return Bad("AcceptPXThreshold must be >= 0");
  if (!NotNegative(OpportunisticGraftThreshold)) {
    return Bad("OpportunisticGraftThreshold must be >= 0");
  }
  return {};
}

}  // namespace corvex::relay::network::pubsub
