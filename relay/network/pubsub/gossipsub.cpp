/*
 * Routes messages over a per-topic mesh of peers and repairs that mesh at a steady heartbeat.
 * Publish picks the receivers of a message, HandleRPC answers a peer's control messages, and
 * heartbeat grafts, prunes and advertises recent message IDs. Their output goes through sendRPC,
 * which adds waiting gossip and any GRAFT or PRUNE left from a dropped RPC. The tables have no
 * lock here: the heartbeat thread enters through the engine's eval, and the connector threads take
 * their work from a channel instead of reading the tables. Attach must run first, as it sets p_
 * and starts those threads.
 */
#include "relay/network/pubsub/gossipsub.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <random>

#include "platform/libp2p/envelope.h"
#include "platform/sync/timer.h"
#include "relay/network/pubsub/log.h"
#include "relay/network/pubsub/rpc_split.h"

namespace corvex::relay::network::pubsub {

namespace {

using Clock = GossipSubRouter::Clock;

// The router's random choices use the engine's one process generator (rpc_split.h).
void Shuffle(std::vector<PeerId>& v) { shufflePeers(v); }
void Shuffle(std::vector<std::string>& v) { shuffleStrings(v); }
void Shuffle(std::vector<pb::PeerInfo>& v) { shufflePeerInfo(v); }

// t + d, held at the clock's end instead of overflowing.
Clock::time_point SatAdd(Clock::time_point t, Clock::duration d) {
  // Compares d with the room left, because the sum itself could overflow. A negative d, which
  // handleGraft can pass, falls through to the plain addition.
  if (d > Clock::time_point::max() - t) return Clock::time_point::max();
  return t + d;
}

// getPeers and emitGossip use this to leave out FloodSub peers, which Publish serves directly
// instead.
bool IsMeshProtocol(const std::string& proto) {
  return proto == GossipSubID_v10 || proto == GossipSubID_v11;
}

}  // namespace

// The connect channel is bounded, and pxConnect drops candidates once it is full.
GossipSubRouter::GossipSubRouter(libp2p::host::Host* host, GossipSubTiming timing)
    : host_(host),
      timing_(timing),
      connect_(std::make_shared<sync::Chan<ConnectInfo>>(GossipSubMaxPendingConnections)),
      mcache_(GossipSubHistoryGossip, GossipSubHistoryLength),
      tagTracer_(newTagTracer(&host->conn_manager())) {}

// The tag tracer joins as one more option, after the caller's own. *router is set before the
// engine is built, so it holds a router even when NewPubSub fails.
Expected<std::unique_ptr<PubSub>> NewGossipSub(const sync::Context& ctx, libp2p::host::Host* host,
                                               std::vector<Option> opts, GossipSubTiming timing,
                                               std::shared_ptr<GossipSubRouter>* router) {
  auto rt = std::make_shared<GossipSubRouter>(host, timing);
  opts.push_back(withInternalTracer(rt->tags()));
  if (router) *router = rt;
  return NewPubSub(ctx, host, rt, std::move(opts));
}

// Makes EnoughPeers answer true for this topic whatever the number of peers.
Option WithOwnedTopic(std::string topic) {
  return [topic = std::move(topic)](PubSub* p) -> Status {
    auto* gs = dynamic_cast<GossipSubRouter*>(p->router());
    if (gs == nullptr) return Fail("an owned topic requires a GossipSub router");
    gs->ownedTopic_ = topic;
    return {};
  };
}

// Both parameter sets are validated before a field is touched, so bad input leaves the router
// without scoring. score_ has to be in place before Attach, which starts it only if it is set.
Option WithPeerScore(PeerScoreParams params, PeerScoreThresholds thresholds) {
  return [params = std::move(params), thresholds](PubSub* p) -> Status {
    auto* gs = dynamic_cast<GossipSubRouter*>(p->router());
    if (gs == nullptr) return Fail("peer scoring requires a GossipSub router");
    if (auto st = params.validate(); !st) return Fail(st.error());
    if (auto st = thresholds.validate(); !st) return Fail(st.error());
    gs->score_ = std::make_shared<PeerScore>(params);
    gs->gossipTracer_ = std::make_shared<gossipTracer>();
    gs->gossipThreshold_ = thresholds.GossipThreshold;
    gs->publishThreshold_ = thresholds.PublishThreshold;
    gs->graylistThreshold_ = thresholds.GraylistThreshold;
    gs->acceptPXThreshold_ = thresholds.AcceptPXThreshold;
    gs->opportunisticGraftThreshold_ = thresholds.OpportunisticGraftThreshold;
    if (auto st = withInternalTracer(gs->score_)(p); !st) return st;
    return withInternalTracer(gs->gossipTracer_)(p);
  };
}

// Works only once WithPeerScore has set score_; applied earlier, it fails.
Option WithPeerScoreInspect(PeerScoreInspectFn fn, std::chrono::nanoseconds period) {
  return [fn = std::move(fn), period](PubSub* p) -> Status {
    auto* gs = dynamic_cast<GossipSubRouter*>(p->router());
    if (gs == nullptr || !gs->score_) return Fail("peer score inspection requires a peer score");
    if (period <= std::chrono::nanoseconds::zero())
      return Fail("inspection period must be positive");
    gs->score_->SetInspect(fn, period);
    return {};
  };
}

std::vector<std::string> GossipSubRouter::Protocols() {
  return {GossipSubID_v11, GossipSubID_v10, FloodSubID};
}

void GossipSubRouter::Attach(PubSub* p) {
  p_ = p;
  tracer_ = p->tracer();
  if (score_) score_->Start(p);
  if (gossipTracer_) gossipTracer_->Start(p->msgID());
  tagTracer_->Start(p->msgID(), direct_);
  mcache_.SetMsgIdFn(p->msgID());
  // The router's threads start with its engine, as the program starts: without them it
  // does not start.
  auto need = [](Status st) {
    if (!st) Log().Fatalf("Failed to start gossipsub: {}", st.error());
  };
  // Started last, because the new threads use p_ at once and the heartbeat needs the tracers and
  // the cache's ID function.
  need(p->spawn([this] { heartbeatTimer(); }));
  for (int i = 0; i < GossipSubConnectors; i++) need(p->spawn([this] { connector(); }));
}

// Without scoring the result is 0, so tests such as score(p) >= 0 pass for any peer.
double GossipSubRouter::score(const PeerId& p) const {
  if (!score_) return 0;
  // Outside a heartbeat the score is read afresh. While heartbeatScores_ is set, the first value
  // read for a peer is kept, so the sort in cutMesh compares fixed numbers and a peer is judged
  // alike in every topic.
  if (!heartbeatScores_) return score_->Score(p);
  auto [it, added] = heartbeatScores_->try_emplace(p, 0);
  if (added) it->second = score_->Score(p);
  return it->second;
}

// Direct peers bypass the score. For others, a score equal to the threshold is still accepted.
bool GossipSubRouter::AcceptFrom(const PeerId& peer) {
  if (direct_.count(peer) > 0) return true;
  return score(peer) >= graylistThreshold_;
}

void GossipSubRouter::AddPeer(const PeerId& peer, const std::string& protocol) {
  Log().Debugf("PEERUP: Add new peer {} using {}", peer.ToString(), protocol);
  if (tracer_) tracer_->AddPeer(peer, protocol);
  peers_[peer] = protocol;
  // The direction is sampled once, here; the mesh code later reads this stored flag instead of
  // asking the host.
  outbound_[peer] = host_->HasOutboundConn(peer);
}

// The back-off table is left alone on purpose of effect: a peer that drops its connection and
// returns still has to wait out its back-off. Its IHAVE counters also stay until the next
// heartbeat.
void GossipSubRouter::RemovePeer(const PeerId& peer) {
  Log().Debugf("PEERDOWN: Remove disconnected peer {}", peer.ToString());
  if (tracer_) tracer_->RemovePeer(peer);
  peers_.erase(peer);
  for (auto& [_, m] : mesh_) m.erase(peer);
  for (auto& [_, f] : fanout_) f.erase(peer);
  gossip_.erase(peer);
  control_.erase(peer);
  outbound_.erase(peer);
}

// FloodSub peers and mesh peers are added up: with suggested 5, two of the first and three of the
// second are enough. A mesh of Dhi_ peers is enough for any larger request, since the heartbeat
// cuts a mesh that grows beyond that.
bool GossipSubRouter::EnoughPeers(const std::string& topic, int suggested) {
  if (!ownedTopic_.empty() && topic == ownedTopic_) return true;
  auto tp = p_->topics().find(topic);
  if (tp == p_->topics().end()) return false;
  int fs = 0;
  for (const auto& peer : tp->second) {
    auto it = peers_.find(peer);
    if (it != peers_.end() && it->second == FloodSubID) fs++;
  }
  int gs = 0;
  if (auto m = mesh_.find(topic); m != mesh_.end()) gs = static_cast<int>(m->second.size());
  if (suggested == 0) suggested = Dlo_;
  return fs + gs >= suggested || gs >= Dhi_;
}

std::vector<PeerId> GossipSubRouter::getPeers(const std::string& topic, int count,
                                              const PeerFilter& filter) {
  auto tp = p_->topics().find(topic);
  if (tp == p_->topics().end()) return {};
  std::vector<PeerId> out;
  for (const auto& peer : tp->second) {
    auto it = peers_.find(peer);
    if (it == peers_.end() || !IsMeshProtocol(it->second)) continue;
    if (filter(peer)) out.push_back(peer);
  }
  // Shuffling before the cut makes the result a random sample and not the first peers in table
  // order.
  Shuffle(out);
  // A count of 0 or less means no limit. Callers therefore check for a shortfall first: D_ minus
  // the size of a full set would be 0 and return every match.
  if (count > 0 && static_cast<size_t>(count) < out.size()) out.resize(static_cast<size_t>(count));
  return out;
}

// --- routing ---

void GossipSubRouter::Publish(const MessagePtr& msg) {
  // Cached before the receivers are chosen, so the message can be advertised and served on IWANT
  // even if nobody is sent it now.
  mcache_.Put(msg->wire);
  const PeerId& from = msg->ReceivedFrom;
  // A set, so a peer reached through several topics or roles gets the message once.
  std::set<PeerId> tosend;
  for (const auto& topic : (*msg)->topicIDs) {
    auto tp = p_->topics().find(topic);
    if (tp == p_->topics().end()) continue;
    for (const auto& peer : tp->second) {
      // Direct peers are included without a look at their score, unlike the FloodSub peers below.
      if (direct_.count(peer) > 0) tosend.insert(peer);
      auto it = peers_.find(peer);
      if (it != peers_.end() && it->second == FloodSubID && score(peer) >= publishThreshold_) {
        tosend.insert(peer);
      }
    }
    // A joined topic uses its mesh, even an empty one, and skips the fanout.
    if (auto m = mesh_.find(topic); m != mesh_.end()) {
      tosend.insert(m->second.begin(), m->second.end());
      continue;
    }
    auto f = fanout_.find(topic);
    // For a topic not joined, a peer set is picked at the first publish and reused later. If
    // nobody qualifies, f stays as it was, either at the end or an empty set, and the next publish
    // tries again.
    if (f == fanout_.end() || f->second.empty()) {
      auto found = getPeers(topic, D_, [&](const PeerId& p) {
        return direct_.count(p) == 0 && score(p) >= publishThreshold_;
      });
      if (!found.empty())
        f = fanout_.insert_or_assign(topic, std::set(found.begin(), found.end())).first;
    }
    // Each publish renews the time from which the heartbeat counts the fanout's expiry.
    lastpub_[topic] = Clock::now();
    if (f != fanout_.end()) tosend.insert(f->second.begin(), f->second.end());
  }
  auto rpc = std::make_shared<RPC>();
  rpc->publish.push_back(msg->wire);
  auto from_bytes = (*msg)->GetFrom();
  for (const auto& pid : tosend) {
    // Neither the peer that passed the message on nor its author needs it back. If A wrote it and
    // B relayed it, both are skipped. The author is compared as raw bytes, so it need not parse as
    // a peer ID.
    if (pid == from || std::ranges::equal(pid.bytes(), from_bytes)) continue;
    // The receivers share this RPC; sendRPC copies it before adding anything for one peer.
    sendRPC(pid, rpc);
  }
}

void GossipSubRouter::Join(const std::string& topic) {
  if (mesh_.count(topic) > 0) return;
  Log().Debugf("JOIN {}", topic);
  if (tracer_) tracer_->Join(topic);
  std::set<PeerId> gmap;
  if (auto f = fanout_.find(topic); f != fanout_.end()) {
    // Fanout peers are reused, but a fanout admits scores down to publishThreshold_, while the
    // mesh wants at least 0, so they are filtered again.
    for (const auto& p : f->second) {
      if (score(p) >= 0) gmap.insert(p);
    }
    // Tops up the remainder: if D_ is 6 and four fanout peers passed, two more are sought.
    if (static_cast<int>(gmap.size()) < D_) {
      auto more = getPeers(topic, D_ - static_cast<int>(gmap.size()), [&](const PeerId& p) {
        return gmap.count(p) == 0 && direct_.count(p) == 0 && score(p) >= 0;
      });
      gmap.insert(more.begin(), more.end());
    }
    // From here on the mesh serves the topic. A fanout entry left behind would make the heartbeat
    // gossip the topic a second time.
    fanout_.erase(topic);
    lastpub_.erase(topic);
  } else {
    auto found = getPeers(topic, D_,
                          [&](const PeerId& p) { return direct_.count(p) == 0 && score(p) >= 0; });
    gmap.insert(found.begin(), found.end());
  }
  // Stored before the GRAFTs go out. If one is dropped on a full queue, piggybackControl repeats
  // it only while the peer is in this mesh.
  mesh_[topic] = gmap;
  for (const auto& p : gmap) {
    Log().Debugf("JOIN: Add mesh link to {} in {}", p.ToString(), topic);
    if (tracer_) tracer_->Graft(p, topic);
    auto rpc = std::make_shared<RPC>();
    rpc->control.emplace().graft.push_back(pb::ControlGraft{.topicID = topic});
    sendRPC(p, rpc);
  }
}

void GossipSubRouter::Leave(const std::string& topic) {
  auto m = mesh_.find(topic);
  if (m == mesh_.end()) return;
  Log().Debugf("LEAVE {}", topic);
  if (tracer_) tracer_->Leave(topic);
  // The peers are moved out and the mesh erased before sending, so that a dropped PRUNE passes the
  // check in piggybackControl, which repeats it only for peers outside the mesh.
  auto gmap = std::move(m->second);
  mesh_.erase(m);
  for (const auto& p : gmap) {
    Log().Debugf("LEAVE: Remove mesh link to {} in {}", p.ToString(), topic);
    if (tracer_) tracer_->Prune(p, topic);
    auto rpc = std::make_shared<RPC>();
    rpc->control.emplace().prune.push_back(makePrune(p, topic, doPX_));
    sendRPC(p, rpc);
  }
}

pb::ControlPrune GossipSubRouter::makePrune(const PeerId& p, const std::string& topic, bool) {
  pb::ControlPrune pr;
  pr.topicID = topic;
  auto it = peers_.find(p);
  // A v1.0 peer gets the bare topic, without a back-off field.
  if (it != peers_.end() && it->second == GossipSubID_v10) return pr;
  // Sent in whole seconds, rounded down: 1500 ms becomes 1, and anything under a second becomes 0,
  // which handlePrune reads as no value given.
  pr.backoff = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(timing_.pruneBackoff).count());
  // Peer exchange is never offered, so the list stays empty.
  return pr;
}

// --- control handling ---

void GossipSubRouter::HandleRPC(const RPCPtr& rpc) {
  if (!rpc->control) return;
  const auto& ctl = *rpc->control;
  auto iwant = handleIHave(rpc->from, ctl);
  auto ihave = handleIWant(rpc->from, ctl);
  // GRAFT goes before PRUNE, so a peer that sends both for one topic ends up outside the mesh.
  auto prune = handleGraft(rpc->from, ctl);
  handlePrune(rpc->from, ctl);
  if (iwant.empty() && ihave.empty() && prune.empty()) return;
  auto out = std::make_shared<RPC>();
  // Messages asked for by IWANT return as ordinary publish entries, in the same RPC as the control
  // replies.
  out->publish = std::move(ihave);
  auto& c = out->control.emplace();
  c.iwant = std::move(iwant);
  c.prune = std::move(prune);
  sendRPC(rpc->from, out);
}

std::vector<pb::ControlIWant> GossipSubRouter::handleIHave(const PeerId& p,
                                                           const pb::ControlMessage& ctl) {
  if (score(p) < gossipThreshold_) {
    Log().Debugf("IHAVE: ignoring peer {} with score below threshold [score = {:f}]", p.ToString(),
                 score(p));
    return {};
  }
  // Counts this RPC before the test, so exactly GossipSubMaxIHaveMessages of them are processed
  // between heartbeats. The heartbeat clears both this count and iasked_.
  int have = ++peerhave_[p];
  if (have > GossipSubMaxIHaveMessages) {
    Log().Debugf(
        "IHAVE: peer {} has advertised too many times ({}) within this heartbeat interval; "
        "ignoring",
        p.ToString(), have);
    return {};
  }
  int asked = iasked_[p];
  if (asked >= GossipSubMaxIHaveLength) {
    Log().Debugf("IHAVE: peer {} has already advertised too many messages ({}); ignoring",
                 p.ToString(), asked);
    return {};
  }
  std::unordered_set<std::string> want;
  for (const auto& ih : ctl.ihave) {
    // Only joined topics matter here; IDs for other topics are not fetched.
    if (!ih.topicID || mesh_.count(*ih.topicID) == 0) continue;
    for (const auto& id : ih.messageIDs) {
      if (!p_->seenMessage(id)) want.insert(id);
    }
  }
  if (want.empty()) return {};
  // Keeps the total per peer within the heartbeat's budget. If the limit is 5000, 4990 IDs were
  // already asked and 30 are wanted, 10 are asked. As want is not empty and asked is below the
  // limit, this is at least 1.
  int iask = std::min(static_cast<int>(want.size()), GossipSubMaxIHaveLength - asked);
  Log().Debugf("IHAVE: Asking for {} out of {} messages from {}", iask, want.size(), p.ToString());
  std::vector<std::string> ids(want.begin(), want.end());
  // Random order before the cut, so that when several peers advertise the same long list, the
  // requests tend to cover different parts of it.
  Shuffle(ids);
  ids.resize(static_cast<size_t>(iask));
  iasked_[p] += iask;
  // Must follow the resize, so the promise is for an ID really asked, and precede the move of ids
  // below.
  if (gossipTracer_) gossipTracer_->AddPromise(p, ids);
  pb::ControlIWant iw;
  iw.messageIDs = std::move(ids);
  return {std::move(iw)};
}

std::vector<std::shared_ptr<const pb::Message>> GossipSubRouter::handleIWant(
    const PeerId& p, const pb::ControlMessage& ctl) {
  if (score(p) < gossipThreshold_) {
    Log().Debugf("IWANT: ignoring peer {} with score below threshold [score = {:f}]", p.ToString(),
                 score(p));
    return {};
  }
  // Keyed by ID, so an ID repeated within the request is answered once.
  std::map<std::string, std::shared_ptr<const pb::Message>> ihave;
  for (const auto& iw : ctl.iwant) {
    for (const auto& id : iw.messageIDs) {
      auto [msg, count] = mcache_.GetForPeer(id, p);
      if (!msg) continue;
      // A count equal to the limit is still served; only one above it is refused.
      if (count > GossipSubGossipRetransmission) {
        Log().Debugf("IWANT: Peer {} has asked for message {} too many times; ignoring request",
                     p.ToString(), id);
        continue;
      }
      ihave[id] = msg;
    }
  }
  if (ihave.empty()) return {};
  Log().Debugf("IWANT: Sending {} messages to {}", ihave.size(), p.ToString());
  std::vector<std::shared_ptr<const pb::Message>> out;
  for (auto& [_, m] : ihave) out.push_back(m);
  return out;
}

std::vector<pb::ControlPrune> GossipSubRouter::handleGraft(const PeerId& p,
                                                           const pb::ControlMessage& ctl) {
  std::vector<std::string> prune;
  // Shared by the whole reply: one refusal that clears it applies to all the PRUNEs built at the
  // end.
  bool doPX = doPX_;
  const auto now = Clock::now();
  for (const auto& g : ctl.graft) {
    const std::string topic = g.topicID.value_or("");
    auto m = mesh_.find(topic);
    // A GRAFT for a topic not joined is dropped without a PRUNE, so unknown topic names cost no
    // reply.
    if (m == mesh_.end()) {
      doPX = false;
      continue;
    }
    auto& peers = m->second;
    if (peers.count(p) > 0) continue;
    if (direct_.count(p) > 0) {
      Log().Warnf("GRAFT: ignoring request from direct peer {}", p.ToString());
      prune.push_back(topic);
      doPX = false;
      continue;
    }
    if (auto bt = backoff_.find(topic); bt != backoff_.end()) {
      if (auto e = bt->second.find(p); e != bt->second.end() && now < e->second) {
        Log().Debugf("GRAFT: ignoring backed off peer {}", p.ToString());
        // Early GRAFTs cost a penalty, and very early ones a second. The cut-off is worked back
        // from the expiry: with a 60 s back-off, a 10 s flood threshold and a PRUNE at 0 s, it is
        // 60 + (10 - 60) = 10 s. A GRAFT at 5 s costs two, one at 30 s costs one.
        if (score_) {
          score_->AddPenalty(p, 1);
          // A GRAFT within the flood threshold of our PRUNE costs twice.
          if (now < SatAdd(e->second, GossipSubGraftFloodThreshold - timing_.pruneBackoff)) {
            score_->AddPenalty(p, 1);
          }
        }
        // Starts the wait again at full length, unless the stored expiry is later, so repeated
        // attempts prolong it.
        addBackoff(p, topic);
        prune.push_back(topic);
        doPX = false;
        continue;
      }
    }
    if (score(p) < 0) {
      Log().Debugf("GRAFT: ignoring peer {} with negative score [score = {:f}, topic = {}]",
                   p.ToString(), score(p), topic);
      prune.push_back(topic);
      addBackoff(p, topic);
      doPX = false;
      continue;
    }
    // A full mesh still takes peers we dialled, since the heartbeat wants at least Dout_ of them;
    // it trims any excess itself. This refusal brings a back-off but no penalty.
    if (static_cast<int>(peers.size()) >= Dhi_ && !outbound_[p]) {
      prune.push_back(topic);
      addBackoff(p, topic);
      continue;
    }
    Log().Debugf("GRAFT: add mesh link from {} in {}", p.ToString(), topic);
    if (tracer_) tracer_->Graft(p, topic);
    peers.insert(p);
  }
  std::vector<pb::ControlPrune> out;
  // Built after the loop, when doPX has its final value.
  for (const auto& topic : prune) out.push_back(makePrune(p, topic, doPX));
  return out;
}

void GossipSubRouter::handlePrune(const PeerId& p, const pb::ControlMessage& ctl) {
  for (const auto& pr : ctl.prune) {
    const std::string topic = pr.topicID.value_or("");
    auto m = mesh_.find(topic);
    // For a topic not joined, neither the back-off nor the offered peers are considered.
    if (m == mesh_.end()) continue;
    Log().Debugf("PRUNE: Remove mesh link to {} in {}", p.ToString(), topic);
    if (tracer_) tracer_->Prune(p, topic);
    // Harmless if the peer was not in the mesh; the back-off below is recorded in either case.
    m->second.erase(p);
    // A missing back-off and an explicit 0 are treated alike: our own prune interval applies.
    uint64_t secs = pr.backoff.value_or(0);
    if (secs != 0) {
      // A peer's value is held below the clock's end: the sum never overflows.
      const uint64_t cap = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(kMaxPeerBackoff).count());
      doAddBackoff(p, topic, std::chrono::seconds(static_cast<int64_t>(std::min(secs, cap))));
    } else {
      addBackoff(p, topic);
    }
    if (!pr.peers.empty()) {
      // Offered peers are used only if the sender scores at least acceptPXThreshold_; its PRUNE
      // has taken effect already.
      if (score(p) < acceptPXThreshold_) {
        Log().Debugf(
            "PRUNE: ignoring PX from peer {} with insufficient score [score = {:f}, topic = {}]",
            p.ToString(), score(p), topic);
        continue;
      }
      pxConnect(pr.peers);
    }
  }
}

void GossipSubRouter::pxConnect(std::vector<pb::PeerInfo> peers) {
  if (peers.size() > static_cast<size_t>(GossipSubPrunePeers)) {
    // Shuffled first, so the sender's order does not decide which candidates survive the cut.
    Shuffle(peers);
    peers.resize(GossipSubPrunePeers);
  }
  for (const auto& pi : peers) {
    if (!pi.peerID) continue;
    auto id = PeerId::FromBytes(*pi.peerID);
    if (!id || peers_.count(*id) > 0) continue;
    // A candidate without a signed record is still queued; connector then depends on addresses the
    // host already knows.
    ConnectInfo ci{*id, std::nullopt};
    if (pi.signedPeerRecord) {
      auto env = libp2p::Envelope::Open(*pi.signedPeerRecord, libp2p::kPeerRecordDomain);
      if (!env) {
        Log().Warnf("error unmarshalling peer record obtained through px: {}",
                    env.error().message());
        continue;
      }
      auto rec = libp2p::PeerRecord::Open(*pi.signedPeerRecord);
      if (!rec) {
        Log().Warn("bogus peer record obtained through px: envelope payload is not PeerRecord");
        continue;
      }
      // A record may be validly signed and yet belong to another peer. Without this test its
      // addresses would be stored under the ID the sender named.
      if (rec->peer_id != *id) {
        Log().Warnf(
            "bogus peer record obtained through px: peer ID {} doesn't match expected "
            "peer {}",
            rec->peer_id.ToString(), id->ToString());
        continue;
      }
      ci.record = std::move(*rec);
    }
    // Does not wait for room: this runs during RPC handling, which a slow dial must not hold up.
    if (!connect_->TrySend(std::move(ci))) {
      Log().Debug("ignoring peer connection attempt; too many pending connections");
    }
  }
}

void GossipSubRouter::connector() {
  const auto& ctx = p_->ctx();
  // The loop, and with it the thread, ends when Recv returns nothing.
  while (auto ci = connect_->Recv(ctx)) {
    // The peer may have connected while its entry waited in the channel.
    if (host_->Connected(ci->p)) continue;
    Log().Debugf("connecting to {}", ci->p.ToString());
    if (ci->record)
      host_->peer_store().AddAddrs(ci->p, ci->record->addresses, libp2p::host::kTempAddrTTL);
    // One time limit spans all addresses of the peer, so a slow first address leaves less time for
    // the others.
    auto [dctx, cancel] = sync::WithTimeout(ctx, GossipSubConnectionTimeout);
    auto info = host_->peer_store().Get(ci->p);
    // This error stands if the store has no entry, the list is empty or no address parses; a
    // failed dial replaces it.
    Status result = Fail("no addresses");
    if (info) {
      for (const auto& a : info->addrs) {
        auto full = libp2p::Multiaddr::Parse(a.ToString() + "/p2p/" + ci->p.ToString());
        if (!full) continue;
        auto c = host_->Connect(*full, dctx);
        if (c) {
          result = {};
          break;
        }
        result = Fail(c.error());
      }
    }
    cancel();
    if (!result) {
      Log().Debugf("error connecting to {}: {}", ci->p.ToString(), result.error().message());
    }
  }
}

// --- back-off ---

void GossipSubRouter::addBackoff(const PeerId& p, const std::string& topic) {
  doAddBackoff(p, topic, timing_.pruneBackoff);
}

void GossipSubRouter::doAddBackoff(const PeerId& p, const std::string& topic,
                                   Clock::duration interval) {
  auto expire = SatAdd(Clock::now(), interval);
  auto& table = backoff_[topic];
  auto it = table.find(p);
  // A back-off is only ever lengthened: with 60 s left, a new one of 10 s changes nothing.
  if (it == table.end() || it->second < expire) table[p] = expire;
}

void GossipSubRouter::clearBackoff() {
  // The full sweep runs on one heartbeat in fifteen, so an expired entry can stay for a while.
  if (heartbeatTicks_ % 15 != 0) return;
  const auto now = Clock::now();
  const auto grace = 2 * timing_.heartbeatInterval;
  for (auto t = backoff_.begin(); t != backoff_.end();) {
    for (auto e = t->second.begin(); e != t->second.end();) {
      // Keeps an entry two heartbeats past its expiry: with a 1 s interval, one that ends at 60 s
      // can go only after 62 s. This leaves slack before we graft the peer again, as it may count
      // its own back-off slightly later.
      if (SatAdd(e->second, grace) < now) {
        e = t->second.erase(e);
      } else {
        ++e;
      }
    }
    t = t->second.empty() ? backoff_.erase(t) : std::next(t);
  }
}

// --- heartbeat ---

void GossipSubRouter::heartbeatTimer() {
  const auto& ctx = p_->ctx();
  if (!sync::SleepFor(ctx, timing_.heartbeatInitialDelay)) return;
  // Runs through eval rather than directly on this thread, since the heartbeat changes tables that
  // HandleRPC also uses without a lock. A false result ends the thread.
  if (!p_->eval([this] { heartbeat(); })) return;
  sync::Ticker ticker(timing_.heartbeatInterval);
  while (ticker.C().Recv(ctx)) {
    if (!p_->eval([this] { heartbeat(); })) break;
  }
  ticker.Stop();
}

// Changes our mesh at once but only notes the GRAFT; sendGraftPrune sends the notes after all
// topics are done.
void GossipSubRouter::graftPeer(const PeerId& p, const std::string& topic, std::set<PeerId>& mesh,
                                TopicLists& tograft) {
  Log().Debugf("HEARTBEAT: Add mesh link to {} in {}", p.ToString(), topic);
  if (tracer_) tracer_->Graft(p, topic);
  mesh.insert(p);
  tograft[p].push_back(topic);
}

// p must not refer to an element of mesh, because it is still used after the erase. The callers
// pass a copy or an entry of a separate list.
void GossipSubRouter::prunePeer(const PeerId& p, const std::string& topic, std::set<PeerId>& mesh,
                                TopicLists& toprune) {
  if (tracer_) tracer_->Prune(p, topic);
  mesh.erase(p);
  addBackoff(p, topic);
  toprune[p].push_back(topic);
}

void GossipSubRouter::heartbeat() {
  heartbeatTicks_++;
  TopicLists tograft, toprune;
  std::unordered_set<PeerId> noPX;
  clearBackoff();
  peerhave_.clear();
  iasked_.clear();
  // Must come before the score cache is set up below, so this heartbeat already judges peers by
  // the new penalties.
  applyIwantPenalties();
  // No direct peers: nobody to reconnect.
  heartbeatScores_.emplace();

  for (auto& [topic, peers] : mesh_) {
    const std::string& t = topic;
    auto& m = peers;
    auto backedOff = [&](const PeerId& p) {
      // Looks for an entry, not at its time, so a peer stays excluded until clearBackoff removes
      // it. handleGraft, by contrast, compares the expiry with the clock.
      auto bt = backoff_.find(t);
      return bt != backoff_.end() && bt->second.count(p) > 0;
    };
    for (auto it = m.begin(); it != m.end();) {
      // Copies the peer and steps on first, since prunePeer erases the element the iterator stood
      // on.
      const PeerId p = *it++;
      if (score(p) < 0) {
        Log().Debugf("HEARTBEAT: Prune peer {} with negative score [score = {:f}, topic = {}]",
                     p.ToString(), score(p), t);
        prunePeer(p, t, m, toprune);
        noPX.insert(p);
      }
    }
    // Refills to D_, not merely to Dlo_. A size from Dlo_ to Dhi_ is left alone, which keeps the
    // mesh from changing at each small fluctuation.
    if (static_cast<int>(m.size()) < Dlo_) {
      auto found = getPeers(t, D_ - static_cast<int>(m.size()), [&](const PeerId& p) {
        return m.count(p) == 0 && !backedOff(p) && direct_.count(p) == 0 && score(p) >= 0;
      });
      for (const auto& p : found) graftPeer(p, t, m, tograft);
    }
    if (static_cast<int>(m.size()) > Dhi_) cutMesh(t, m, toprune);
    if (static_cast<int>(m.size()) >= Dlo_) {
      int outbound = 0;
      for (const auto& p : m) outbound += outbound_[p] ? 1 : 0;
      // These peers are added on top of the present mesh, which may grow past D_ as a result.
      if (outbound < Dout_) {
        auto found = getPeers(t, Dout_ - outbound, [&](const PeerId& p) {
          return m.count(p) == 0 && !backedOff(p) && direct_.count(p) == 0 && outbound_[p] &&
                 score(p) >= 0;
        });
        for (const auto& p : found) graftPeer(p, t, m, tograft);
      }
    }
    if (heartbeatTicks_ % opportunisticGraftTicks_ == 0 && m.size() > 1) {
      std::vector<double> scores;
      for (const auto& p : m) scores.push_back(score(p));
      std::sort(scores.begin(), scores.end());
      // For an even count this is the upper of the two middle values: of 1, 2, 3 and 4 it picks
      // index 2, the score 3.
      double median = scores[scores.size() / 2];
      if (median < opportunisticGraftThreshold_) {
        // Only peers strictly above the median qualify, so the additions can lift a poorly scoring
        // mesh.
        auto found = getPeers(t, GossipSubOpportunisticGraftPeers, [&](const PeerId& p) {
          return m.count(p) == 0 && !backedOff(p) && direct_.count(p) == 0 && score(p) > median;
        });
        for (const auto& p : found) {
          Log().Debugf("HEARTBEAT: Opportunistically graft peer {} on topic {}", p.ToString(), t);
          graftPeer(p, t, m, tograft);
        }
      }
    }
    // Called once the mesh is settled, because its members are excluded: they get whole messages
    // and need no list of IDs.
    emitGossip(t, m);
  }

  const auto now = Clock::now();
  for (auto it = lastpub_.begin(); it != lastpub_.end();) {
    // Expired topics go before the upkeep below, which would otherwise refill them.
    if (SatAdd(it->second, timing_.fanoutTTL) < now) {
      fanout_.erase(it->first);
      it = lastpub_.erase(it);
    } else {
      ++it;
    }
  }

  for (auto& entry : fanout_) {
    // Named, not a structured binding: the lambda below refers to it (clang 14).
    const std::string& topic = entry.first;
    auto& f = entry.second;
    auto tp = p_->topics().find(topic);
    for (auto it = f.begin(); it != f.end();) {
      // A peer that no longer announces the topic leaves the fanout even with a good score.
      bool gone = tp == p_->topics().end() || tp->second.count(*it) == 0;
      if (gone || score(*it) < publishThreshold_) {
        it = f.erase(it);
      } else {
        ++it;
      }
    }
    if (static_cast<int>(f.size()) < D_) {
      auto found = getPeers(topic, D_ - static_cast<int>(f.size()), [&](const PeerId& p) {
        return f.count(p) == 0 && direct_.count(p) == 0 && score(p) >= publishThreshold_;
      });
      f.insert(found.begin(), found.end());
    }
    emitGossip(topic, f);
  }

  // Left in place, the cache would keep giving old scores to the RPCs handled between heartbeats.
  heartbeatScores_.reset();
  // These RPCs go first and take along gossip waiting for the same peers; flush then sends what
  // remains.
  sendGraftPrune(tograft, toprune, noPX);
  flush();
  // Ages the cache last, after emitGossip has read the current IDs.
  mcache_.Shift();
}

void GossipSubRouter::applyIwantPenalties() {
  if (!gossipTracer_) return;
  // Reading removes the broken promises, so each is charged once; a peer with two gets a penalty
  // of 2.
  for (const auto& [p, count] : gossipTracer_->GetBrokenPromises()) {
    Log().Infof("peer {} didn't follow up in {} IWANT requests; adding penalty", p.ToString(),
                count);
    if (score_) score_->AddPenalty(p, count);
  }
}

// Orders the peers so that those to keep fill the first D_ places, then prunes the rest. The best
// Dscore_ come first, the others at random, and outbound peers are then moved up if needed. The
// list must hold at least D_ peers, as the count below indexes that far; heartbeat calls this only
// above Dhi_.
void GossipSubRouter::cutMesh(const std::string& topic, std::set<PeerId>& mesh,
                              TopicLists& toprune) {
  std::vector<PeerId> l(mesh.begin(), mesh.end());
  // Mixes the peers before the sort, so equal scores do not simply follow the set's order.
  Shuffle(l);
  std::sort(l.begin(), l.end(),
            [&](const PeerId& a, const PeerId& b) { return score(a) > score(b); });
  if (static_cast<int>(l.size()) > Dscore_) {
    // Beyond the best Dscore_ the score no longer decides, which leaves places for peers that have
    // not earned one yet.
    std::vector<PeerId> tail(l.begin() + Dscore_, l.end());
    Shuffle(tail);
    std::copy(tail.begin(), tail.end(), l.begin() + Dscore_);
  }
  int outbound = 0;
  for (int i = 0; i < D_; i++) outbound += outbound_[l[static_cast<size_t>(i)]] ? 1 : 0;
  if (outbound < Dout_) {
    // Moves entry i to the front and shifts those before it back by one: with i = 2, a b c d
    // becomes c a b d.
    auto rotate = [&](size_t i) {
      std::rotate(l.begin(), l.begin() + static_cast<long>(i),
                  l.begin() + static_cast<long>(i) + 1);
    };
    // Brings the outbound peers already among the first D_ to the front, so the next loop pushes
    // out inbound ones instead. With D_ 4 and Dout_ 2, i1 o1 i2 i3 | i4 o2 becomes o1 i1 i2 i3 |
    // i4 o2, and then o2 o1 i1 i2 | i3 i4.
    if (outbound > 0) {
      int ihave = outbound;
      for (size_t i = 1; i < static_cast<size_t>(D_) && ihave > 0; i++) {
        if (outbound_[l[i]]) {
          rotate(i);
          ihave--;
        }
      }
    }
    int ineed = Dout_ - outbound;
    // Ends early if the mesh has too few outbound peers; heartbeat then looks for more outside it.
    for (size_t i = static_cast<size_t>(D_); i < l.size() && ineed > 0; i++) {
      if (outbound_[l[i]]) {
        rotate(i);
        ineed--;
      }
    }
  }
  for (size_t i = static_cast<size_t>(D_); i < l.size(); i++) {
    Log().Debugf("HEARTBEAT: Remove mesh link to {} in {}", l[i].ToString(), topic);
    prunePeer(l[i], topic, mesh, toprune);
  }
}

void GossipSubRouter::emitGossip(const std::string& topic, const std::set<PeerId>& exclude) {
  auto mids = mcache_.GetGossipIDs(topic);
  if (mids.empty()) return;
  Shuffle(mids);
  if (mids.size() > static_cast<size_t>(GossipSubMaxIHaveLength)) {
    Log().Debugf("too many messages for gossip; will truncate IHAVE list ({} messages)",
                 mids.size());
  }
  std::vector<PeerId> peers;
  if (auto tp = p_->topics().find(topic); tp != p_->topics().end()) {
    for (const auto& p : tp->second) {
      auto it = peers_.find(p);
      if (exclude.count(p) == 0 && direct_.count(p) == 0 && it != peers_.end() &&
          IsMeshProtocol(it->second) && score(p) >= gossipThreshold_) {
        peers.push_back(p);
      }
    }
  }
  // If Dlazy_ is 6 and the factor 0.25, 40 candidates give 10 receivers and 12 give 6. With only 4
  // candidates the target exceeds the list, and all 4 are used.
  size_t target = std::max(static_cast<size_t>(Dlazy_),
                           static_cast<size_t>(GossipSubGossipFactor * peers.size()));
  if (target <= peers.size()) {
    Shuffle(peers);
    peers.resize(target);
  }
  for (const auto& p : peers) {
    pb::ControlIHave ih;
    ih.topicID = topic;
    if (mids.size() > static_cast<size_t>(GossipSubMaxIHaveLength)) {
      // A new shuffle per peer gives each a different part of a long list, so together they hear
      // of more messages.
      Shuffle(mids);
      ih.messageIDs.assign(mids.begin(), mids.begin() + GossipSubMaxIHaveLength);
    } else {
      ih.messageIDs = mids;
    }
    enqueueGossip(p, std::move(ih));
  }
}

void GossipSubRouter::enqueueGossip(const PeerId& p, pb::ControlIHave ihave) {
  // Only stored here; it leaves with the next RPC to that peer or, at the latest, in this
  // heartbeat's flush.
  gossip_[p].push_back(std::move(ihave));
}

void GossipSubRouter::sendGraftPrune(TopicLists& tograft, TopicLists& toprune,
                                     const std::unordered_set<PeerId>& noPX) {
  for (auto& [p, topics] : tograft) {
    auto rpc = std::make_shared<RPC>();
    auto& ctl = rpc->control.emplace();
    for (const auto& t : topics) ctl.graft.push_back(pb::ControlGraft{.topicID = t});
    // A peer grafted in one topic and pruned in another gets one RPC for both. The erase keeps the
    // second loop from sending the PRUNEs again.
    if (auto pr = toprune.find(p); pr != toprune.end()) {
      for (const auto& t : pr->second) {
        ctl.prune.push_back(makePrune(p, t, doPX_ && noPX.count(p) == 0));
      }
      toprune.erase(pr);
    }
    sendRPC(p, rpc);
  }
  for (auto& [p, topics] : toprune) {
    auto rpc = std::make_shared<RPC>();
    auto& ctl = rpc->control.emplace();
    for (const auto& t : topics) ctl.prune.push_back(makePrune(p, t, doPX_ && noPX.count(p) == 0));
    sendRPC(p, rpc);
  }
}

void GossipSubRouter::flush() {
  // Taken out of the member first, because sendRPC looks up and erases entries in gossip_ and
  // would disturb this loop. The clear puts the moved-from map in a known state.
  auto gossip = std::move(gossip_);
  gossip_.clear();
  for (auto& [p, ihave] : gossip) {
    auto rpc = std::make_shared<RPC>();
    rpc->control.emplace().ihave = std::move(ihave);
    sendRPC(p, rpc);
  }
  // Iterates over a local map for the same reason: a drop during sending writes to control_ again.
  // What the gossip RPCs above already carried is no longer in it.
  auto control = std::move(control_);
  control_.clear();
  for (auto& [p, ctl] : control) {
    auto rpc = std::make_shared<RPC>();
    auto& c = rpc->control.emplace();
    c.graft = std::move(ctl.graft);
    c.prune = std::move(ctl.prune);
    sendRPC(p, rpc);
  }
}

// --- sending ---

void GossipSubRouter::piggybackControl(const PeerId& p, RPC& out, const pb::ControlMessage& ctl) {
  // Drops leftovers that the mesh has overtaken: a GRAFT is repeated only if the peer is still in
  // the mesh, a PRUNE only if it is still out.
  std::vector<pb::ControlGraft> grafts;
  std::vector<pb::ControlPrune> prunes;
  for (const auto& g : ctl.graft) {
    auto m = mesh_.find(g.topicID.value_or(""));
    if (m != mesh_.end() && m->second.count(p) > 0) grafts.push_back(g);
  }
  for (const auto& pr : ctl.prune) {
    auto m = mesh_.find(pr.topicID.value_or(""));
    if (m == mesh_.end() || m->second.count(p) == 0) prunes.push_back(pr);
  }
  if (grafts.empty() && prunes.empty()) return;
  auto& c = out.control ? *out.control : out.control.emplace();
  c.graft.insert(c.graft.end(), grafts.begin(), grafts.end());
  c.prune.insert(c.prune.end(), prunes.begin(), prunes.end());
}

void GossipSubRouter::sendRPC(const PeerId& p, const RPCPtr& rpc) {
  std::shared_ptr<RPC> copy;
  if (auto c = control_.find(p); c != control_.end()) {
    // Copied because the same RPC may sit in other peers' queues, as with a published message.
    copy = std::make_shared<RPC>(*rpc);
    piggybackControl(p, *copy, c->second);
    // Erased before the send, since a full queue makes doDropRPC store an entry for this peer
    // anew.
    control_.erase(c);
  }
  if (auto g = gossip_.find(p); g != gossip_.end()) {
    if (!copy) copy = std::make_shared<RPC>(*rpc);
    auto& c = copy->control ? *copy->control : copy->control.emplace();
    // May overwrite: the only RPCs that arrive here with an IHAVE come from flush, which has
    // emptied gossip_ by then.
    c.ihave = std::move(g->second);
    gossip_.erase(g);
  }
  RPCPtr out = copy ? RPCPtr(copy) : rpc;
  auto q = p_->peers().find(p);
  // The peer has no queue, so the RPC is given up, along with the gossip and control taken above.
  if (q == p_->peers().end()) return;
  const size_t limit = p_->maxMessageSize();
  // Only an RPC strictly below the limit goes out whole; one of exactly the limit is split.
  if (out->Size() < limit) {
    doSendRPC(out, p, *q->second);
    return;
  }
  auto parts = fragmentRPC(out, limit);
  if (!parts) {
    doDropRPC(out, p, "unable to fragment RPC: " + parts.error().message());
    return;
  }
  for (const auto& part : *parts) doSendRPC(part, p, *q->second);
}

void GossipSubRouter::doSendRPC(const RPCPtr& rpc, const PeerId& p, PeerQueue& q) {
  if (!q.TrySend(rpc)) {
    doDropRPC(rpc, p, "queue full");
    return;
  }
  if (tracer_) tracer_->SendRPC(*rpc, p);
}

void GossipSubRouter::doDropRPC(const RPCPtr& rpc, const PeerId& p, const std::string& reason) {
  Log().Warnf("dropping message to peer {}: {}", p.ToString(), reason);
  if (tracer_) tracer_->DropRPC(*rpc, p);
  if (!rpc->control) return;
  pb::ControlMessage ctl = *rpc->control;
  // IHAVE and IWANT are not kept, but a lost GRAFT or PRUNE would leave the two sides with
  // different views of the mesh. Those wait in control_ for the next sendRPC to this peer or for
  // flush. Published messages in the RPC are not queued again.
  ctl.ihave.clear();
  ctl.iwant.clear();
  if (!ctl.graft.empty() || !ctl.prune.empty()) control_[p] = std::move(ctl);
}

// --- views ---

std::set<PeerId> GossipSubRouter::MeshPeers(const std::string& topic) const {
  auto m = mesh_.find(topic);
  // Returns a copy, which later changes to the mesh do not touch.
  return m == mesh_.end() ? std::set<PeerId>{} : m->second;
}

std::set<PeerId> GossipSubRouter::FanoutPeers(const std::string& topic) const {
  auto f = fanout_.find(topic);
  return f == fanout_.end() ? std::set<PeerId>{} : f->second;
}

bool GossipSubRouter::Outbound(const PeerId& peer) const {
  // Uses find, as operator[] would insert an entry for an unknown peer and cannot be used in a
  // const method.
  auto it = outbound_.find(peer);
  return it != outbound_.end() && it->second;
}

std::optional<Clock::time_point> GossipSubRouter::Backoff(const std::string& topic,
                                                          const PeerId& peer) const {
  auto t = backoff_.find(topic);
  if (t == backoff_.end()) return std::nullopt;
  auto e = t->second.find(peer);
  if (e == t->second.end()) return std::nullopt;
  // May lie in the past, since clearBackoff removes entries some time after they expire.
  return e->second;
}

}  // namespace corvex::relay::network::pubsub
