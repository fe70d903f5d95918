/*
 * Keeps a record of counters for each peer and turns it into one number, the score. Connection,
 * mesh and message events update the record under mu_, and a delivery record per message ID
 * remembers who sent copies, so that the outcome of validation can credit or charge them. One
 * background loop decays the counters, refreshes the peers' IPs, drops expired delivery records
 * and hands scores to the inspection callbacks. Start has to come before the message events, as it
 * supplies the ID function, and the inspection setters before the Start that runs the loop.
 */
#include "relay/network/pubsub/score.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "relay/network/pubsub/duration_text.h"
#include "relay/network/pubsub/log.h"
#include "relay/network/pubsub/pubsub.h"

namespace corvex::relay::network::pubsub {

namespace {

// Returns an empty string when inet_ntop fails, which IPsOfAddrs then leaves out. The buffer is
// sized for IPv6 text, the longer form, so it serves both families.
std::string IPText(int family, const uint8_t* addr) {
  std::array<char, INET6_ADDRSTRLEN> buf{};
  if (inet_ntop(family, addr, buf.data(), buf.size()) == nullptr) return {};
  return buf.data();
}

bool IsV4Mapped(const uint8_t* a) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a, kPrefix, sizeof kPrefix) == 0;
}

void AddV4(std::vector<std::string>& out, const uint8_t* a) {
  if (a[0] == 127) return;  // loopback, 127.0.0.0/8
  out.push_back(IPText(AF_INET, a));
}

void AddUnique(std::vector<std::string>& out, std::string ip) {
  if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(std::move(ip));
}

// v × decay, or 0 once that falls below the cut-off.
double Decay(double v, double decay, double to_zero) {
  // A value equal to the cut-off stays. With decay 0.9 and cut-off 0.1, 0.2 becomes 0.18, while
  // 0.105 becomes 0.0945 and so 0. Without the cut-off, old counts would linger as tiny fractions.
  v *= decay;
  return v < to_zero ? 0 : v;
}

}  // namespace

// An IPv6 address yields two entries, itself and its /64 prefix, so that peers spread over one /64
// still count as neighbours: 2001:db8:1:2::5 gives that address and 2001:db8:1:2::. Loopback
// addresses and those with no IP give nothing.
std::vector<std::string> IPsOfAddrs(const std::vector<libp2p::Multiaddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    std::vector<std::string> ips;
    if (auto v4 = a.ValueFor(libp2p::proto::kIp4); v4 && v4->size() == 4) {
      AddV4(ips, v4->data());
    } else if (auto v6 = a.ValueFor(libp2p::proto::kIp6); v6 && v6->size() == 16) {
      const uint8_t* b = v6->data();
      if (IsV4Mapped(b)) {
        // Written as plain IPv4, so a peer seen through a dual-stack socket shares its entry with
        // one seen over IPv4.
        AddV4(ips, b + 12);
      } else {
        static constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        // Skips the prefix as well; otherwise `::` would be noted for loopback connections.
        if (std::memcmp(b, kLoopback, 16) == 0) continue;
        ips.push_back(IPText(AF_INET6, b));
        std::array<uint8_t, 16> prefix{};
        std::memcpy(prefix.data(), b, 8);
        ips.push_back(IPText(AF_INET6, prefix.data()));
      }
    }
    for (auto& ip : ips) {
      if (!ip.empty()) AddUnique(out, std::move(ip));
    }
  }
  return out;
}

PeerScore::PeerScore(PeerScoreParams params, NowFunction now)
    : params_(std::move(params)),
      now_(now ? std::move(now) : NowFunction([] { return sync::Clock::now(); })),
      spawn_([](std::function<void()> fn) { fn(); }) {}

// Sets inspectPeriod_, which SetInspectEx shares, so the later call decides the period for both.
// No lock is taken, so call it before the background loop starts and reads these fields. A period
// of zero or less turns inspection off.
void PeerScore::SetInspect(PeerScoreInspectFn fn, std::chrono::nanoseconds period) {
  inspect_ = std::move(fn);
  inspectPeriod_ = period;
}

void PeerScore::SetInspectEx(ExtendedPeerScoreInspectFn fn, std::chrono::nanoseconds period) {
  inspectEx_ = std::move(fn);
  inspectPeriod_ = period;
}

// Starts no thread: with this overload alone, the decay and clean-up steps run only when something
// calls them.
void PeerScore::Start(MsgIdFunction msg_id, ConnAddrsFunction conn_addrs) {
  std::lock_guard lock(mu_);
  msgID_ = msg_id;
  connAddrs_ = std::move(conn_addrs);
}

void PeerScore::Start(PubSub* p) {
  auto* host = p->host();
  Start(p->msgID(), [host](const PeerId& peer) { return host->ConnRemoteAddrs(peer); });
  // An inspection no thread can be had for is skipped; the next one comes a round later.
  spawn_ = [p](std::function<void()> fn) { (void)p->spawn(std::move(fn)); };
  // Comes last, since the loop reads spawn_ and the functions set above. The task holds a plain
  // `this`, so the object must stay alive until the loop ends.
  if (auto st = p->spawn([this, p] { background(p->ctx()); }); !st) {
    Log().Fatalf("Failed to start peer scoring: {}", st.error());
  }
}

void PeerScore::background(const sync::Context& ctx) {
  const auto start = sync::Clock::now();
  auto next_decay = start + params_.DecayInterval;
  auto next_ips = start + kScoreIPRefreshInterval;
  auto next_gc = start + kDeliveryRecordsGCInterval;
  const bool inspecting = (inspect_ || inspectEx_) && inspectPeriod_ > std::chrono::nanoseconds(0);
  auto next_inspect = inspecting ? start + inspectPeriod_ : sync::TimePoint::max();
  while (true) {
    // Sleeps to the nearest of four deadlines, so one thread serves all steps. Without inspection,
    // that deadline is TimePoint::max() and does not come due.
    auto due = std::min({next_decay, next_ips, next_gc, next_inspect});
    if (ctx.WaitUntil(due)) break;
    const auto t = sync::Clock::now();
    if (t >= next_decay) {
      refreshScores();
      // Counted from the wake-up time, not the old deadline: with a 1 s interval, a round due at
      // 1.0 s that wakes at 1.3 s is followed by one at 2.3 s. A stall therefore causes no burst
      // of catch-up rounds.
      next_decay = t + params_.DecayInterval;
    }
    if (t >= next_ips) {
      refreshIPs();
      next_ips = t + kScoreIPRefreshInterval;
    }
    if (t >= next_gc) {
      gcDeliveryRecords();
      next_gc = t + kDeliveryRecordsGCInterval;
    }
    // Last of the steps, so an inspection due in the same round sees the decayed scores and
    // refreshed IPs.
    if (t >= next_inspect) {
      inspectScores();
      next_inspect = t + inspectPeriod_;
    }
  }
  // The engine is closing and takes no new tasks: the last inspection runs here.
  spawn_ = [](std::function<void()> fn) { fn(); };
  if (inspecting) inspectScores();
}

// --- score ---

double PeerScore::Score(const PeerId& p) {
  std::lock_guard lock(mu_);
  auto it = peerStats_.find(p);
  // A peer with no record scores a neutral 0; the application's own score is not consulted for it.
  return it == peerStats_.end() ? 0 : score(p, it->second);
}

// Adds the square of the surplus for each of the peer's IP entries: with a threshold of 10, an IP
// shared by 13 peers adds 9. The result is unweighted. Needs mu_ held.
double PeerScore::colocationFactor(const PeerStats& ps) const {
  double factor = 0;
  for (const auto& ip : ps.ips) {
    if (params_.IPColocationFactorWhitelist.count(ip) > 0) continue;
    auto it = peerIPs_.find(ip);
    const double peers = it == peerIPs_.end() ? 0 : static_cast<double>(it->second.size());
    const double threshold = params_.IPColocationFactorThreshold;
    if (peers > threshold) {
      const double surplus = peers - threshold;
      factor += surplus * surplus;
    }
  }
  return factor;
}

// Needs mu_ held. The cap limits the topic sum alone and the other terms come after it, so surplus
// topic credit cannot absorb a penalty: with a cap of 100, topics worth 150 and a colocation term
// of -90 give 10, not 60.
double PeerScore::score(const PeerId& p, const PeerStats& ps) const {
  double total = 0;
  for (const auto& [topic, ts] : ps.topics) {
    auto tp_it = params_.Topics.find(topic);
    if (tp_it == params_.Topics.end()) continue;
    const TopicScoreParams& tp = tp_it->second;
    double topic_score = 0;
    // meshTime advances only in refreshScores, so this part rises in steps. The quantum is an
    // integer divisor and must not be zero.
    if (ts.inMesh) {
      // Whole quanta only: a peer earns nothing for a part-quantum in the mesh.
      double p1 = static_cast<double>(ts.meshTime / tp.TimeInMeshQuantum);
      p1 = std::min(p1, tp.TimeInMeshCap);
      topic_score += p1 * tp.TimeInMeshWeight;
    }
    topic_score += ts.firstMessageDeliveries * tp.FirstMessageDeliveriesWeight;
    // The threshold binds only once the activation time in the mesh has passed. A shortfall of 6
    // deliveries counts as 36 times the weight.
    if (ts.meshMessageDeliveriesActive &&
        ts.meshMessageDeliveries < tp.MeshMessageDeliveriesThreshold) {
      const double deficit = tp.MeshMessageDeliveriesThreshold - ts.meshMessageDeliveries;
      topic_score += deficit * deficit * tp.MeshMessageDeliveriesWeight;
    }
    // Already a sum of squared deficits from addMeshFailure, so it enters linearly, unlike the
    // invalid count below, where 3 become 9.
    topic_score += ts.meshFailurePenalty * tp.MeshFailurePenaltyWeight;
    topic_score += ts.invalidMessageDeliveries * ts.invalidMessageDeliveries *
                   tp.InvalidMessageDeliveriesWeight;
    total += topic_score * tp.TopicWeight;
  }
  if (params_.TopicScoreCap > 0 && total > params_.TopicScoreCap) total = params_.TopicScoreCap;
  // Called with mu_ held, so a slow callback holds up the event methods too, and it must not call
  // back into this object.
  if (params_.AppSpecificScore) total += params_.AppSpecificScore(p) * params_.AppSpecificWeight;
  total += colocationFactor(ps) * params_.IPColocationFactorWeight;
  if (ps.behaviourPenalty > params_.BehaviourPenaltyThreshold) {
    const double excess = ps.behaviourPenalty - params_.BehaviourPenaltyThreshold;
    total += excess * excess * params_.BehaviourPenaltyWeight;
  }
  return total;
}

void PeerScore::AddPenalty(const PeerId& p, int count) {
  std::lock_guard lock(mu_);
  auto it = peerStats_.find(p);
  // A peer without a record is ignored; none is created for it.
  if (it != peerStats_.end()) it->second.behaviourPenalty += count;
}

std::optional<PeerScoreSnapshot> PeerScore::Snapshot(const PeerId& p) {
  std::lock_guard lock(mu_);
  auto it = peerStats_.find(p);
  if (it == peerStats_.end()) return std::nullopt;
  const PeerStats& ps = it->second;
  PeerScoreSnapshot s;
  s.Score = score(p, ps);
  // meshTime keeps its last value after a peer leaves the mesh, so the snapshot reports 0 for such
  // a topic instead.
  for (const auto& [topic, ts] : ps.topics) {
    s.Topics[topic] = TopicScoreSnapshot{
        .TimeInMesh = ts.inMesh ? ts.meshTime : std::chrono::nanoseconds(0),
        .FirstMessageDeliveries = ts.firstMessageDeliveries,
        .MeshMessageDeliveries = ts.meshMessageDeliveries,
        .InvalidMessageDeliveries = ts.invalidMessageDeliveries,
    };
  }
  // This value and the two below are reported without their weights, whereas s.Score has them
  // weighted in.
  if (params_.AppSpecificScore) s.AppSpecificScore = params_.AppSpecificScore(p);
  s.IPColocationFactor = colocationFactor(ps);
  s.BehaviourPenalty = ps.behaviourPenalty;
  return s;
}

// --- background steps ---

void PeerScore::refreshScores() {
  std::lock_guard lock(mu_);
  const auto t = now();
  for (auto it = peerStats_.begin(); it != peerStats_.end();) {
    PeerStats& ps = it->second;
    if (!ps.connected) {
      // A departed peer's counters are frozen until they expire.
      if (t > ps.expire) {
        // Has to precede the erase, which destroys the IP list passed here.
        removeIPs(it->first, ps.ips);
        it = peerStats_.erase(it);
      } else {
        ++it;
      }
      continue;
    }
    for (auto& [topic, ts] : ps.topics) {
      auto tp_it = params_.Topics.find(topic);
      if (tp_it == params_.Topics.end()) continue;
      const TopicScoreParams& tp = tp_it->second;
      const double zero = params_.DecayToZero;
      ts.firstMessageDeliveries =
          Decay(ts.firstMessageDeliveries, tp.FirstMessageDeliveriesDecay, zero);
      ts.meshMessageDeliveries =
          Decay(ts.meshMessageDeliveries, tp.MeshMessageDeliveriesDecay, zero);
      ts.meshFailurePenalty = Decay(ts.meshFailurePenalty, tp.MeshFailurePenaltyDecay, zero);
      ts.invalidMessageDeliveries =
          Decay(ts.invalidMessageDeliveries, tp.InvalidMessageDeliveriesDecay, zero);
      if (ts.inMesh) {
        // Taken afresh from graftTime and not summed per round, so late rounds do not skew it.
        // Once the flag below is set, it stays until a graft, a prune or a disconnect clears it.
        ts.meshTime = std::chrono::duration_cast<std::chrono::nanoseconds>(t - ts.graftTime);
        if (ts.meshTime > tp.MeshMessageDeliveriesActivation) ts.meshMessageDeliveriesActive = true;
      }
    }
    ps.behaviourPenalty =
        Decay(ps.behaviourPenalty, params_.BehaviourPenaltyDecay, params_.DecayToZero);
    ++it;
  }
}

void PeerScore::refreshIPs() {
  // The host is asked without the mutex held: it takes locks of its own.
  std::vector<PeerId> connected;
  ConnAddrsFunction addrs;
  {
    std::lock_guard lock(mu_);
    for (const auto& [p, ps] : peerStats_) {
      if (ps.connected) connected.push_back(p);
    }
    addrs = connAddrs_;
  }
  std::vector<std::pair<PeerId, std::vector<std::string>>> fresh;
  for (const auto& p : connected) {
    fresh.emplace_back(p, addrs ? IPsOfAddrs(addrs(p)) : std::vector<std::string>{});
  }
  std::lock_guard lock(mu_);
  for (auto& [p, ips] : fresh) {
    auto it = peerStats_.find(p);
    // The lock was released during the lookups, so the peer may have left since. A retained record
    // must hold on to the IPs it left with.
    if (it == peerStats_.end() || !it->second.connected) continue;
    setIPs(p, ips, it->second.ips);
    it->second.ips = std::move(ips);
  }
}

void PeerScore::gcDeliveryRecords() {
  std::lock_guard lock(mu_);
  const auto t = now();
  // Entries are queued in order of creation with the same lifetime, so the front expires first and
  // the loop can stop at the first live one. A message whose record is gone counts as new if it
  // turns up again.
  while (!deliveryQueue_.empty() && t > deliveryQueue_.front().expire) {
    records_.erase(deliveryQueue_.front().id);
    deliveryQueue_.pop_front();
  }
}

void PeerScore::inspectScores() {
  if (inspect_) {
    std::unordered_map<PeerId, double> scores;
    {
      std::lock_guard lock(mu_);
      for (const auto& [p, ps] : peerStats_) scores[p] = score(p, ps);
    }
    // The callback gets its own copy and runs outside the mutex, so it may call back into this
    // object.
    spawn_([fn = inspect_, scores = std::move(scores)] { fn(scores); });
  }
  if (inspectEx_) {
    std::vector<PeerId> peers;
    {
      std::lock_guard lock(mu_);
      for (const auto& [p, _] : peerStats_) peers.push_back(p);
    }
    std::unordered_map<PeerId, PeerScoreSnapshot> snaps;
    // Snapshot takes mu_ itself, which is why the IDs are gathered first and the lock released. A
    // peer removed in between yields nothing and is left out.
    for (const auto& p : peers) {
      if (auto s = Snapshot(p)) snaps[p] = std::move(*s);
    }
    spawn_([fn = inspectEx_, snaps = std::move(snaps)] { fn(snaps); });
  }
}

// --- IPs ---

std::vector<std::string> PeerScore::getIPs(const PeerId& p) const {
  if (!connAddrs_) return {};
  return IPsOfAddrs(connAddrs_(p));
}

// Updates peerIPs_ by the difference only: going from {A, B} to {B, C}, the peer is added under C,
// removed from A and left alone under B. The caller holds mu_ and must store the new list in the
// record afterwards, or the next difference would start from stale IPs.
void PeerScore::setIPs(const PeerId& p, const std::vector<std::string>& now_ips,
                       const std::vector<std::string>& old_ips) {
  for (const auto& ip : now_ips) {
    if (std::find(old_ips.begin(), old_ips.end(), ip) == old_ips.end()) peerIPs_[ip].insert(p);
  }
  std::vector<std::string> gone;
  for (const auto& ip : old_ips) {
    if (std::find(now_ips.begin(), now_ips.end(), ip) == now_ips.end()) gone.push_back(ip);
  }
  removeIPs(p, gone);
}

void PeerScore::removeIPs(const PeerId& p, const std::vector<std::string>& ips) {
  for (const auto& ip : ips) {
    auto it = peerIPs_.find(ip);
    if (it == peerIPs_.end()) continue;
    it->second.erase(p);
    // Empty sets are dropped, or peerIPs_ would keep an entry for each IP ever seen.
    if (it->second.empty()) peerIPs_.erase(it);
  }
}

// --- peer and mesh events ---

void PeerScore::AddPeer(const PeerId& p, const std::string&) {
  ConnAddrsFunction addrs;
  {
    std::lock_guard lock(mu_);
    addrs = connAddrs_;
  }
  auto ips = addrs ? IPsOfAddrs(addrs(p)) : std::vector<std::string>{};
  std::lock_guard lock(mu_);
  // Finds the retained record of a returning peer, with its penalties and old IPs, or creates a
  // blank one.
  PeerStats& ps = peerStats_[p];
  ps.connected = true;
  setIPs(p, ips, ps.ips);
  ps.ips = std::move(ips);
}

// Turns the shortfall on leaving the mesh into a lasting penalty: a threshold of 20 and 14
// deliveries add 36. It checks the active flag, so callers must clear that flag after this call
// and not before.
void PeerScore::addMeshFailure(TopicStats& ts, const TopicScoreParams& tp) {
  if (ts.meshMessageDeliveriesActive &&
      ts.meshMessageDeliveries < tp.MeshMessageDeliveriesThreshold) {
    const double deficit = tp.MeshMessageDeliveriesThreshold - ts.meshMessageDeliveries;
    ts.meshFailurePenalty += deficit * deficit;
  }
}

void PeerScore::RemovePeer(const PeerId& p) {
  std::lock_guard lock(mu_);
  auto it = peerStats_.find(p);
  if (it == peerStats_.end()) return;
  PeerStats& ps = it->second;
  // A peer with a positive score is forgotten at once and starts blank if it returns; a score of 0
  // or less is retained.
  if (score(p, ps) > 0) {
    removeIPs(p, ps.ips);
    peerStats_.erase(it);
    return;
  }
  // Kept for RetainScore: coming back does not clear a bad record.
  for (auto& [topic, ts] : ps.topics) {
    // First-delivery credit is given up on leaving, while penalties stay.
    ts.firstMessageDeliveries = 0;
    auto tp = params_.Topics.find(topic);
    if (tp != params_.Topics.end() && ts.inMesh) addMeshFailure(ts, tp->second);
    ts.meshMessageDeliveriesActive = false;  // as at Prune: the deficit is charged once
    ts.inMesh = false;
  }
  // The peer's IPs stay in peerIPs_ until the record expires, so it still counts towards
  // colocation.
  ps.connected = false;
  ps.expire = now() + params_.RetainScore;
}

// Returns null for a topic without parameters, which is therefore not scored, and otherwise
// creates the entry on first use. After a non-null result, params_.Topics.at(topic) cannot throw.
PeerScore::TopicStats* PeerScore::getTopicStats(PeerStats& ps, const std::string& topic) {
  if (params_.Topics.count(topic) == 0) return nullptr;
  return &ps.topics[topic];
}

void PeerScore::Graft(const PeerId& p, const std::string& topic) {
  std::lock_guard lock(mu_);
  auto it = peerStats_.find(p);
  if (it == peerStats_.end()) return;
  TopicStats* ts = getTopicStats(it->second, topic);
  if (ts == nullptr) return;
  // Each graft restarts the mesh clock and the grace period before deliveries are judged;
  // penalties and delivery counters carry on.
  ts->inMesh = true;
  ts->graftTime = now();
  ts->meshTime = std::chrono::nanoseconds(0);
  ts->meshMessageDeliveriesActive = false;
}

void PeerScore::Prune(const PeerId& p, const std::string& topic) {
  std::lock_guard lock(mu_);
  auto it = peerStats_.find(p);
  if (it == peerStats_.end()) return;
  TopicStats* ts = getTopicStats(it->second, topic);
  if (ts == nullptr) return;
  addMeshFailure(*ts, params_.Topics.at(topic));
  // The deficit now lives on in meshFailurePenalty: leaving P3 active as well would charge
  // a peer outside the mesh twice, and ever more as its deliveries decay.
  ts->meshMessageDeliveriesActive = false;
  ts->inMesh = false;
}

// --- message events ---

PeerScore::DeliveryRecord& PeerScore::getRecord(const std::string& id) {
  // A queue entry is added only with a new record, so the lifetime runs from the first sight of
  // the ID and later copies do not extend it.
  auto [it, added] = records_.try_emplace(id);
  if (added) {
    const auto t = now();
    it->second.firstSeen = t;
    deliveryQueue_.push_back(DeliveryEntry{id, t + TimeCacheDuration});
  }
  return it->second;
}

void PeerScore::ValidateMessage(const Message& m) {
  std::lock_guard lock(mu_);
  // Opens the record as validation begins, so that copies arriving meanwhile can be attached to
  // it.
  getRecord(msgID_(*m.wire));
}

void PeerScore::DeliverMessage(const Message& m) {
  std::lock_guard lock(mu_);
  markFirstMessageDelivery(m.ReceivedFrom, m);
  DeliveryRecord& rec = getRecord(msgID_(*m.wire));
  if (rec.status != DeliveryStatus::kUnknown) {
    Log().Warnf(
        "unexpected delivery trace: message from {} was first seen {} ago and has delivery "
        "status {}",
        m.ReceivedFrom.ToString(), DurationText(now() - rec.firstSeen),
        static_cast<int>(rec.status));
    return;
  }
  rec.status = DeliveryStatus::kValid;
  rec.validated = now();
  for (const auto& p : rec.peers) {
    // These peers sent copies before the verdict, so no time window applies. The sender is skipped
    // because markFirstMessageDelivery has credited it already.
    if (p != m.ReceivedFrom) markDuplicateMessageDelivery(p, m, std::nullopt);
  }
}

void PeerScore::RejectMessage(const Message& m, std::string_view reason) {
  std::lock_guard lock(mu_);
  // With these reasons the content was not judged, so there is no charge and no delivery record.
  if (reason == RejectBlacklistedPeer || reason == RejectBlacklistedSource ||
      reason == RejectValidationQueueFull) {
    return;
  }
  // Faults of the copy itself, not of the message: only its sender is charged.
  if (reason == RejectMissingSignature || reason == RejectInvalidSignature ||
      reason == RejectUnexpectedSignature || reason == RejectUnexpectedAuthInfo ||
      reason == RejectSelfOrigin) {
    // Returns before getRecord, so the ID is not marked invalid and a proper copy from another
    // peer can still be credited.
    markInvalidMessageDelivery(m.ReceivedFrom, m);
    return;
  }
  DeliveryRecord& rec = getRecord(msgID_(*m.wire));
  if (rec.status != DeliveryStatus::kUnknown) {
    Log().Warnf(
        "unexpected rejection trace: message from {} was first seen {} ago and has delivery "
        "status {}",
        m.ReceivedFrom.ToString(), DurationText(now() - rec.firstSeen),
        static_cast<int>(rec.status));
    return;
  }
  if (reason == RejectValidationIgnored || reason == RejectValidationThrottled) {
    rec.status =
        reason == RejectValidationIgnored ? DeliveryStatus::kIgnored : DeliveryStatus::kThrottled;
    // Nobody is charged, and DuplicateMessage passes over later copies under these statuses, so
    // the list has no further use.
    rec.peers.clear();
    return;
  }
  rec.status = DeliveryStatus::kInvalid;
  markInvalidMessageDelivery(m.ReceivedFrom, m);
  // Peers that sent copies before the verdict are charged too; DuplicateMessage charges later ones
  // when it finds kInvalid.
  for (const auto& p : rec.peers) markInvalidMessageDelivery(p, m);
  rec.peers.clear();
}

void PeerScore::DuplicateMessage(const Message& m) {
  std::lock_guard lock(mu_);
  DeliveryRecord& rec = getRecord(msgID_(*m.wire));
  if (rec.peers.count(m.ReceivedFrom) > 0) return;
  switch (rec.status) {
    case DeliveryStatus::kUnknown:
      // No verdict yet: DeliverMessage or RejectMessage settles this peer later through rec.peers.
      rec.peers.insert(m.ReceivedFrom);
      break;
    case DeliveryStatus::kValid:
      rec.peers.insert(m.ReceivedFrom);
      markDuplicateMessageDelivery(m.ReceivedFrom, m, rec.validated);
      break;
    case DeliveryStatus::kInvalid:
      markInvalidMessageDelivery(m.ReceivedFrom, m);
      break;
    case DeliveryStatus::kIgnored:
    case DeliveryStatus::kThrottled:
      break;
  }
}

// --- counting ---

void PeerScore::markInvalidMessageDelivery(const PeerId& p, const Message& m) {
  auto it = peerStats_.find(p);
  if (it == peerStats_.end()) return;
  for (const auto& topic : m->topicIDs) {
    // There is no cap here and score squares the count, so repeated offences weigh ever more.
    if (TopicStats* ts = getTopicStats(it->second, topic)) ts->invalidMessageDeliveries += 1;
  }
}

void PeerScore::markFirstMessageDelivery(const PeerId& p, const Message& m) {
  auto it = peerStats_.find(p);
  if (it == peerStats_.end()) return;
  for (const auto& topic : m->topicIDs) {
    TopicStats* ts = getTopicStats(it->second, topic);
    if (ts == nullptr) continue;
    const TopicScoreParams& tp = params_.Topics.at(topic);
    // The cap stops a long run of deliveries from piling up credit: at a cap of 100 the count
    // stays at 100 until it decays.
    ts->firstMessageDeliveries =
        std::min(ts->firstMessageDeliveries + 1, tp.FirstMessageDeliveriesCap);
    if (ts->inMesh) {
      ts->meshMessageDeliveries =
          std::min(ts->meshMessageDeliveries + 1, tp.MeshMessageDeliveriesCap);
    }
  }
}

void PeerScore::markDuplicateMessageDelivery(const PeerId& p, const Message& m,
                                             std::optional<sync::TimePoint> validated) {
  auto it = peerStats_.find(p);
  if (it == peerStats_.end()) return;
  const auto t = now();
  // Only mesh members earn this credit. With a window of 10 ms, a copy 8 ms after validation
  // counts and one after 12 ms does not; an empty `validated` lifts the limit.
  for (const auto& topic : m->topicIDs) {
    TopicStats* ts = getTopicStats(it->second, topic);
    if (ts == nullptr || !ts->inMesh) continue;
    const TopicScoreParams& tp = params_.Topics.at(topic);
    // A copy that comes long after the message was validated does the mesh no good.
    if (validated && t > *validated + tp.MeshMessageDeliveriesWindow) continue;
    ts->meshMessageDeliveries =
        std::min(ts->meshMessageDeliveries + 1, tp.MeshMessageDeliveriesCap);
  }
}

}  // namespace corvex::relay::network::pubsub
