/*
 * Runs a live stream of numbered messages through one tree per joined topic: a node takes messages
 * from a single parent and pushes them to a few children. IHAVEs carry each neighbour's newest
 * number into peerSeq_; the heartbeat picks a neighbour that is ahead, asks it with a GRAFT, and
 * handleGraft makes it the parent once its catch-up has reached the number it claimed.
 * AcceptMessage decides before the engine's admission, Publish caches and forwards after it. The
 * tables have no lock, because they are used on the engine's event loop; the connector threads get
 * their work through connect_ instead. Attach must run first, since nearly everything reads the
 * engine through p_.
 */
#include "relay/network/pubsub/revadid.h"

#include <algorithm>

#include "platform/libp2p/peer_record.h"
#include "relay/network/pubsub/log.h"
#include "relay/network/pubsub/topic.h"

namespace corvex::relay::network::pubsub {

namespace {

std::string Ids(const std::set<PeerId>& s) {
  std::string out = "[";
  // The opening bracket alone makes the size 1, so the first ID gets no separator: two peers read
  // "[A B]".
  for (const auto& p : s) out += (out.size() > 1 ? " " : "") + p.ToString();
  return out + "]";
}

std::string SeqsText(const std::map<PeerId, peerProgress>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [p, e] : m) {
    out += (first ? "" : " ") + p.ToString() + ":" + std::to_string(e.seq);
    first = false;
  }
  return out + "]";
}

// Compares length and content of the raw author field, so the field need not decode as a peer ID
// first.
bool AuthoredBy(const pb::Message& m, const PeerId& p) {
  auto from = m.GetFrom();
  const auto& b = p.bytes();
  return std::equal(from.begin(), from.end(), b.begin(), b.end());
}

// now + d without overflowing the clock: a peer names the back-off.
sync::TimePoint Later(sync::TimePoint now, sync::Duration d) {
  // The room left before the clock's maximum is compared first. Testing now + d afterwards would
  // be too late, as the signed addition would already have overflowed.
  if (d > sync::TimePoint::max() - now) return sync::TimePoint::max();
  return now + d;
}

// Whether `seq` lies within RevaDidMaxLead beyond `ref`.
bool Within(uint64_t ref, uint64_t seq) { return seq <= ref || seq - ref <= RevaDidMaxLead; }

// Debug lines fire per message and per RPC: their operands are built only when the
// level lets them through.
bool debugOn() { return Log().Enabled(common::Level::kDebug); }

}  // namespace

RevaDidRouter::RevaDidRouter(std::string ownedTopic, NowFunction now)
    : ownedTopic_(std::move(ownedTopic)),
      lcache_(RevaDidCacheSize, RevaDidCacheTTL, now),
      connect_(std::make_shared<sync::Chan<connectInfo>>(RevaDidConnectQueue)),
      now_(std::move(now)) {
  // Calling an empty std::function throws, so a router built without a clock reads the steady
  // clock.
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

// --- what the router reads of its engine ---

const PeerId& RevaDidRouter::self() const { return p_->ID(); }

// Returns copied names, so a loop over them holds no iterator into the engine's map.
std::vector<std::string> RevaDidRouter::joinedTopics() const {
  std::vector<std::string> out;
  for (const auto& [t, _] : p_->myTopics()) out.push_back(t);
  return out;
}

bool RevaDidRouter::joined(const std::string& topic) const {
  return p_->myTopics().count(topic) > 0;
}

std::set<PeerId> RevaDidRouter::topicPeers(const std::string& topic) const {
  auto it = p_->topics().find(topic);
  return it == p_->topics().end() ? std::set<PeerId>{} : it->second;
}

// Null when the engine has no queue for the peer; callers must test it before sending.
std::shared_ptr<PeerQueue> RevaDidRouter::outbound(const PeerId& peer) const {
  auto it = p_->peers().find(peer);
  return it == p_->peers().end() ? nullptr : it->second;
}

size_t RevaDidRouter::maxMessageSize() const { return p_->maxMessageSize(); }

void RevaDidRouter::admit(const MessagePtr& m) { p_->admitHeld(m); }

// The tag carries the topic, and unprotect must build exactly the same one. A peer that is parent
// in one topic and child in another holds two tags, and giving up one role leaves the other
// protected.
void RevaDidRouter::protect(const PeerId& peer, const std::string& topic) {
  p_->host()->conn_manager().Protect(peer, "revadid/" + topic);
}

void RevaDidRouter::unprotect(const PeerId& peer, const std::string& topic) {
  p_->host()->conn_manager().Unprotect(peer, "revadid/" + topic);
}

std::string RevaDidRouter::tag() const {
  return selfText_.empty() ? "[" + self().ToString() + "]" : selfText_;
}
std::string RevaDidRouter::tag(const std::string& topic) const { return tag() + "[" + topic + "]"; }

// --- read-outs ---

PeerId RevaDidRouter::parent(const std::string& topic) const {
  // An empty ID means "no parent", both for a topic without an entry and for one whose entry was
  // reset; callers test empty() before they compare.
  auto it = parent_.find(topic);
  return it == parent_.end() ? PeerId() : it->second.id;
}

std::set<PeerId> RevaDidRouter::children(const std::string& topic) const {
  auto it = children_.find(topic);
  return it == children_.end() ? std::set<PeerId>{} : it->second;
}

std::optional<PeerId> RevaDidRouter::pendingParent(const std::string& topic) const {
  auto it = pendingParent_.find(topic);
  if (it == pendingParent_.end()) return std::nullopt;
  return it->second.id;
}

// What is known of a peer's position, or null when there is no entry or it is RevaDidCacheTTL old
// or older. The pointer leads into peerSeq_ and must not be kept across anything that erases the
// peer or the topic there.
const peerProgress* RevaDidRouter::progress(const std::string& topic, const PeerId& p) const {
  auto t = peerSeq_.find(topic);
  if (t == peerSeq_.end()) return nullptr;
  auto it = t->second.find(p);
  if (it == t->second.end() || now() - it->second.at >= RevaDidCacheTTL) return nullptr;
  return &it->second;
}

std::optional<uint64_t> RevaDidRouter::knownSeq(const std::string& topic, const PeerId& p) const {
  const auto* e = progress(topic, p);
  if (!e) return std::nullopt;
  return e->seq;
}

// Returns the entry to write to, creating it if needed. An expired one is wiped first, or its old
// numbers would survive through the max in noteDelivered. The time stamp is left to the caller;
// both callers set it right after.
peerProgress& RevaDidRouter::freshProgress(const std::string& topic, const PeerId& p) {
  auto& known = peerSeq_[topic][p];
  if (now() - known.at >= RevaDidCacheTTL) known = peerProgress{};
  return known;
}

// Records a message that really arrived. The maxima keep a late, lower number from moving the peer
// back: after 12, a 10 leaves both fields at 12. `delivered` is raised here alone, whereas `seq`
// is also set by mere IHAVE claims.
const peerProgress& RevaDidRouter::noteDelivered(const std::string& topic, const PeerId& p,
                                                 uint64_t seq) {
  auto& known = freshProgress(topic, p);
  known.seq = std::max(known.seq, seq);
  known.delivered = std::max(known.delivered, seq);
  known.at = now();
  return known;
}

// The highest number the peer has handed over, not the one it claims; 0 when nothing fresh is
// known. This difference is what exposes a parent that announces more than it sends.
uint64_t RevaDidRouter::deliveredBy(const std::string& topic, const PeerId& p) const {
  const auto* e = progress(topic, p);
  return e ? e->delivered : 0;
}

// 0 once the record has expired, after which a catch-up may repeat messages to the peer.
uint64_t RevaDidRouter::sentUpTo(const std::string& topic, const PeerId& p) const {
  auto t = sentTo_.find(topic);
  if (t == sentTo_.end()) return 0;
  auto it = t->second.find(p);
  if (it == t->second.end() || now() - it->second.at >= RevaDidCacheTTL) return 0;
  return it->second.upTo;
}

// Called after sendRPC returned true, so a message refused by a full queue is not counted as sent
// and a later catch-up can still bring it.
void RevaDidRouter::noteSent(const std::string& topic, const PeerId& p, uint64_t seq) {
  auto& e = sentTo_[topic][p];
  if (now() - e.at >= RevaDidCacheTTL) e.upTo = 0;
  e.upTo = std::max(e.upTo, seq);
  e.at = now();
}

sync::TimePoint RevaDidRouter::backoffUntil(const std::string& topic, const PeerId& p) const {
  auto t = backoff_.find(topic);
  if (t == backoff_.end()) return {};
  auto it = t->second.find(p);
  return it == t->second.end() ? sync::TimePoint{} : it->second;
}

// A default time point from backoffUntil means no back-off was recorded. At the very instant
// `until` the back-off is already over.
bool RevaDidRouter::inBackoff(const std::string& topic, const PeerId& p) const {
  auto until = backoffUntil(topic, p);
  return until != sync::TimePoint{} && now() < until;
}

bool RevaDidRouter::inGrace(const std::string& topic, const PeerId& p) const {
  auto t = grace_.find(topic);
  if (t == grace_.end()) return false;
  auto it = t->second.find(p);
  return it != t->second.end() && now() < it->second;
}

bool RevaDidRouter::isChild(const std::string& topic, const PeerId& p) const {
  auto it = children_.find(topic);
  return it != children_.end() && it->second.count(p) > 0;
}

// Keeps the topic's entry but empties it. The debt goes too, since it belongs to the old parent
// and would otherwise be charged to the next one.
void RevaDidRouter::resetParent(const std::string& topic) {
  parent_[topic] = parentEntry{};
  owed_.erase(topic);
}

// The time stored here starts the minimum age that shouldFindParent grants a parent. A debt left
// from the previous parent is cleared.
void RevaDidRouter::setParent(const std::string& topic, const PeerId& p) {
  parent_[topic] = parentEntry{p, now()};
  owed_.erase(topic);
}

// Extends a back-off but never shortens it: with 60 s still to run, adding 20 s changes nothing.
// So an ordinary PRUNE cannot cut short the penalty given for a false claim.
void RevaDidRouter::addBackoff(const std::string& topic, const PeerId& p, sync::Duration d) {
  auto until = Later(now(), d);
  auto& e = backoff_[topic][p];
  if (until > e) e = until;
}

// Same rule as addBackoff: a later call can lengthen the grace but not cut it. Within it the
// heartbeat does not judge the child's lag.
void RevaDidRouter::addGrace(const std::string& topic, const PeerId& p, sync::Duration d) {
  auto until = Later(now(), d);
  auto& e = grace_[topic][p];
  if (until > e) e = until;
}

// --- PubSubRouter ---

bool RevaDidRouter::AcceptFrom(const PeerId&) { return true; }

void RevaDidRouter::AddPeer(const PeerId& peer, const std::string& protocol) {
  if (debugOn()) Log().Debugf("{}add new peer {} using {}", tag(), peer.ToString(), protocol);
  // Numbers from an earlier connection are forgotten, so the peer must announce itself again
  // before networkSeq can choose it. Its back-offs are kept, so reconnecting does not lift them.
  for (auto& [_, seqs] : peerSeq_) seqs.erase(peer);
  // A new stream: what sat in the old one's queue may never have gone out.
  for (auto& [_, sent] : sentTo_) sent.erase(peer);
  if (tracer_) tracer_->AddPeer(peer, protocol);
}

void RevaDidRouter::Attach(PubSub* p) {
  p_ = p;
  tracer_ = p->tracer();
  // Set before the threads below are started, because the connectors read it through tag() without
  // a lock.
  selfText_ = "[" + self().ToString() + "]";
  // The router's threads start with its engine, as the program starts: without them it
  // does not start.
  auto need = [](Status st) {
    if (!st) Log().Fatalf("Failed to start revadid: {}", st.error());
  };
  // This thread only keeps time; heartbeat() itself runs on the event loop through eval, which is
  // why the router's tables need no lock. The thread ends when the wait reports the context's end
  // or eval reports a stopped engine.
  need(p->spawn([this, p](std::stop_token stop) {
    const auto& ctx = p->ctx();
    auto next = std::chrono::steady_clock::now() + RevaDidInitialDelay;
    while (!stop.stop_requested()) {
      if (ctx.WaitUntil(next)) return;
      if (!p->eval([this] { heartbeat(); })) return;
      // The next beat is counted from the planned time, so small delays do not add up. A beat that
      // is overdue is moved to now, which folds missed beats into one. With a one-second interval,
      // a beat planned for 10 and taken at 15.3 is followed by one at 15.3 and the next at 16.3,
      // not by five in a row.
      next += RevaDidHeartbeatInterval;
      auto now = std::chrono::steady_clock::now();
      if (next < now) next = now;
    }
  }));
  // A dial can block for as long as RevaDidConnectTimeout, so it is done on these threads and not
  // on the event loop.
  for (int i = 0; i < RevaDidConnectors; i++) {
    need(p->spawn([this](std::stop_token stop) { connector(stop); }));
  }
}

bool RevaDidRouter::EnoughPeers(const std::string& topic, int suggested) {
  // The owner is the root of its topic's tree and seeks no parent. Its viewers advertise the
  // topic, and it does not, so it is the owner's search that brings them together: once in a
  // while until the first child comes, then never again while it has one.
  if (topic == ownedTopic_) {
    if (!children(topic).empty()) return true;
    auto t = now();
    if (ownerSearchAt_ != sync::TimePoint{} && t - ownerSearchAt_ < RevaDidOwnerSearchInterval)
      return true;
    // Answering false starts the waiting interval, so for the owned topic this call changes state:
    // a second call right after it returns true even if no child has come.
    ownerSearchAt_ = t;
    return false;
  }
  // Without a parent no number of topic peers is enough. With one, either bound suffices: for a
  // suggested 10 and a Dhi_ of 4, four known topic peers already count as enough.
  if (parent(topic).empty()) return false;
  auto n = static_cast<int>(topicPeers(topic).size());
  return n >= suggested || n >= Dhi_;
}

// Sets up no state. The tables gain the topic when the first IHAVE or GRAFT for it arrives, and
// the heartbeat finds it among the engine's topics.
void RevaDidRouter::Join(const std::string& topic) {
  if (debugOn()) Log().Debugf("{}JOIN {}", tag(), topic);
  if (tracer_) tracer_->Join(topic);
}

// Tells children and parent first and erases afterwards, because the lists of whom to tell come
// from the tables being erased.
void RevaDidRouter::Leave(const std::string& topic) {
  if (debugOn()) Log().Debugf("{}LEAVE {}", tag(), topic);
  if (tracer_) tracer_->Leave(topic);
  for (const auto& c : children(topic)) {
    if (debugOn()) Log().Debugf("{}sending PRUNE to child {}", tag(topic), c.ToString());
    if (tracer_) tracer_->Prune(c, topic);
    sendPrune(c, topic, pb::DirectionDownstream);
  }
  auto par = parent(topic);
  if (!par.empty()) {
    if (debugOn()) Log().Debugf("{}sending PRUNE to parent {}", tag(topic), par.ToString());
    if (tracer_) tracer_->Prune(par, topic);
    sendPrune(par, topic, pb::DirectionUpstream);
  }
  // backoff_ and grace_ are not cleared here, so a peer backed off in this topic remains so if the
  // topic is joined again; the heartbeat's cleanup ages them out.
  children_.erase(topic);
  parent_.erase(topic);
  peerSeq_.erase(topic);
  pendingParent_.erase(topic);
  offered_.erase(topic);
  behindSince_.erase(topic);
  held_.erase(topic);
  owed_.erase(topic);
  sentTo_.erase(topic);
}

std::vector<std::string> RevaDidRouter::Protocols() { return {RevaDidID}; }

void RevaDidRouter::RemovePeer(const PeerId& peer) {
  if (debugOn()) Log().Debugf("{}remove disconnected peer {}", tag(), peer.ToString());
  if (tracer_) tracer_->RemovePeer(peer);
  // The peer leaves every role it held: child, parent, candidate and receiver of queued gossip or
  // control. Its back-offs stay.
  for (auto& [_, set] : children_) set.erase(peer);
  for (auto& [topic, e] : parent_) {
    if (!e.id.empty() && e.id == peer) {
      if (debugOn()) Log().Debugf("{}remove disconnected parent {}", tag(topic), peer.ToString());
      e = parentEntry{};
      owed_.erase(topic);
    }
  }
  for (auto it = pendingParent_.begin(); it != pendingParent_.end();) {
    if (it->second.id != peer) {
      ++it;
      continue;
    }
    // The held catch-up is erased while it->first can still be read; the next line destroys that
    // key.
    offered_.erase(it->first);
    it = pendingParent_.erase(it);
  }
  gossip_.erase(peer);
  control_.erase(peer);
  for (auto& [_, seqs] : peerSeq_) seqs.erase(peer);
  for (auto& [_, sent] : sentTo_) sent.erase(peer);
}

// --- message processing ---

uint64_t RevaDidRouter::reference(const std::string& topic) {
  // Gives the number against which claims and messages are judged: the newest one held, or, with
  // an empty cache, what the neighbours say.
  uint64_t ref = lcache_.Peek(topic).first;
  if (ref == 0) {
    // Nothing held: the neighbours' claims say where the stream is. The lower median, so
    // that one peer naming a far higher number than the others does not move it.
    std::vector<uint64_t> claims;
    if (auto t = peerSeq_.find(topic); t != peerSeq_.end()) {
      for (const auto& [p, e] : t->second) {
        if (e.seq != 0 && now() - e.at < RevaDidCacheTTL && !inBackoff(topic, p))
          claims.push_back(e.seq);
      }
    }
    // With nothing to compare against, the maximum makes Within true for any number, so a node's
    // very first claim is believed.
    if (claims.empty()) return UINT64_MAX;
    // Index (n - 1) / 2 gives the lower median. For the claims 100, 101, 102 and 9000 it is index
    // 1, so 101; for 50 and 5000 it is index 0, so 50. nth_element puts that one value in place
    // without sorting the rest.
    auto mid = claims.begin() + static_cast<std::ptrdiff_t>((claims.size() - 1) / 2);
    std::nth_element(claims.begin(), mid, claims.end());
    ref = *mid;
  }
  return ref;
}

// One-sided: an old number passes, and only one more than RevaDidMaxLead beyond the reference
// fails. Without this bound a single huge number would become the newest one held and make all
// real messages look outdated.
bool RevaDidRouter::credible(const std::string& topic, uint64_t seq) {
  return Within(reference(topic), seq);
}

// The rule for whose messages enter the stream: the node's own, and for topics it does not own
// those of the parent while their number is credible. AcceptMessage and Publish both ask it, so a
// message let in by the first can still be dropped by the second if the parent changed in between.
bool RevaDidRouter::takes(const std::string& topic, const PeerId& sender, uint64_t seq) {
  if (sender == self()) return true;
  // The owner publishes its own topic: nothing another peer hands it belongs there.
  if (topic == ownedTopic_) return false;
  auto par = parent(topic);
  if (par.empty() || sender != par) return false;
  return credible(topic, seq);
}

// Decides before admission. True lets the engine go on, also for messages the router will not
// forward, which Publish then passes over. False covers two cases: a candidate's message, kept
// aside for handleGraft, and a refused one.
bool RevaDidRouter::AcceptMessage(const Message& m) {
  const auto& wire = *m.wire;
  if (wire.topicIDs.size() != 1) return true;  // the router ignores it (Publish)
  auto seq = LiveSeq(wire.GetSeqno());
  if (!seq) return true;
  const auto& topic = wire.topicIDs[0];
  const auto& sender = m.ReceivedFrom;
  if (takes(topic, sender, *seq)) return true;
  auto par = parent(topic);
  auto pending = pendingParent(topic);
  if (topic != ownedTopic_ && pending && *pending == sender && credible(topic, *seq)) {
    // A candidate's catch-up comes before its acceptance: it is held until then, so that a
    // neighbour that is asked and never accepts cannot put its messages in the stream.
    auto& kept = offered_[topic];
    // The number of held messages is bounded by the cache size; once it is full the earliest are
    // kept. The message is copied because the caller's object is only lent for this call.
    if (kept.size() < RevaDidCacheSize) kept.push_back(std::make_shared<Message>(m));
    // Counted as delivered although it is held, because handleGraft weighs this very number
    // against the candidate's claim.
    noteDelivered(topic, sender, *seq);
    return false;
  }
  if (debugOn())
    Log()
        .Limited(PeerKey("push", sender))
        .Debugf(
            "{}Ignoring message not from parent, or far ahead: parent={}, "
            "pendingParent={}, msg.ReceivedFrom={}, msg.seq={}, peek()={}",
            tag(topic), par.ToString(), pending ? pending->ToString() : "", sender.ToString(), *seq,
            lcache_.Peek(topic).first);
  // A peer that pushes while not the parent is told once an interval to stop.
  if (topic != ownedTopic_ && !par.empty() && sender != par && !(pending && *pending == sender) &&
      toldOff_.emplace(topic, sender).second) {
    sendPrune(sender, topic, pb::DirectionUpstream);
  }
  return false;
}

void RevaDidRouter::Publish(const MessagePtr& msg) {
  const auto& wire = *msg->wire;
  if (wire.topicIDs.size() != 1) {
    if (debugOn()) Log().Debugf("{}Ignoring message with invalid topics", tag());
    return;
  }
  auto seq = LiveSeq(wire.GetSeqno());
  if (!seq) return;
  const auto& topic = wire.topicIDs[0];
  const auto& sender = msg->ReceivedFrom;
  // The engine asked AcceptMessage before admission; what it refused never gets here.
  if (!takes(topic, sender, *seq)) return;

  // Noted before the cache is asked, so a message that turns out to be outdated still counts
  // towards what its sender has delivered and can settle the parent's debt.
  const auto& known = noteDelivered(topic, sender, *seq);
  if (auto d = owed_.find(topic);
      d != owed_.end() && sender == parent(topic) && known.delivered >= d->second.seq) {
    owed_.erase(d);
  }

  // The cache refuses a message that is not new, and that one is not forwarded. One it takes ends
  // the current period of being behind, so a stall means that no new message arrived for the whole
  // stall time.
  if (lcache_.Put(msg->wire)) {
    behindSince_.erase(topic);
  } else {
    auto author = msg->GetFrom();
    if (debugOn())
      Log()
          .Limited(PeerKey("outdated", sender))
          .Debugf("{}Ignoring outdated message: from={}, receivedFrom={}, peek()={}, msg.seqno={}",
                  tag(topic), author ? author->ToString() : "", sender.ToString(),
                  lcache_.Peek(topic).first, *seq);
    return;
  }

  if (settling()) {
    auto& kept = held_[topic];
    kept.emplace_back(msg->wire, sender);
    // The oldest held message goes first when there are too many, since a live stream needs the
    // newest ones most.
    if (kept.size() > RevaDidCacheSize) kept.erase(kept.begin());
    if (debugOn())
      Log().Debugf("{}publish held while settling: msg.ReceivedFrom={}, msg.seq={}", tag(topic),
                   sender.ToString(), *seq);
    return;
  }
  push(topic, msg->wire, sender, false);
}

// Sends one message to the topic's children. All queues share the same RPC object, which sendRPC
// copies before attaching anything. With skipHolders set, a child whose known number already
// reaches the message is passed over; a child with no known number counts as 0 and gets it.
void RevaDidRouter::push(const std::string& topic, const WireMessagePtr& msg, const PeerId& sender,
                         bool skipHolders) {
  auto kids = children(topic);
  auto seq = LiveSeq(msg->GetSeqno()).value_or(0);
  if (debugOn())
    Log().Debugf("{}publish: msg.ReceivedFrom={}, msg.seq={}, to={}", tag(topic), sender.ToString(),
                 seq, Ids(kids));
  auto out = std::make_shared<RPC>();
  out->publish.push_back(msg);
  for (const auto& c : kids) {
    // Neither the peer the message came from nor its author gets it back.
    if (c == sender || AuthoredBy(*msg, c)) continue;
    if (skipHolders && knownSeq(topic, c).value_or(0) >= seq) continue;
    if (sendRPC(c, out)) noteSent(topic, c, seq);
  }
}

// Tells whether the node is still catching up after its event loop stood still, and notices the
// standstill itself by the gap since the last heartbeat. Calling it can therefore start or extend
// the settling time. Whatever runs first after the pause, be it a message, an RPC or the
// heartbeat, sees it.
bool RevaDidRouter::settling() {
  auto t = now();
  if (lastBeat_ != sync::TimePoint{} && t - lastBeat_ > RevaDidHeldUpGap) {
    // lastBeat_ stays old until the next heartbeat, so each call before that pushes the end
    // further out. The test keeps this to one log line per hold-up.
    if (settleUntil_ <= t)
      Log().Infof("{}held up for {} ms; pushes wait {} ms for what the sockets hold", tag(),
                  std::chrono::duration_cast<std::chrono::milliseconds>(t - lastBeat_).count(),
                  std::chrono::duration_cast<std::chrono::milliseconds>(RevaDidSettle).count());
    settleUntil_ = t + RevaDidSettle;
  }
  return t < settleUntil_;
}

void RevaDidRouter::releaseHeld() {
  if (held_.empty() || settling()) return;
  // The messages are moved out and the map cleared before pushing, because a moved-from map is
  // left in an unspecified state.
  auto held = std::move(held_);
  held_.clear();
  for (const auto& [topic, msgs] : held) {
    if (!joined(topic)) continue;
    // Children may have announced newer numbers while the messages waited, so holders are skipped
    // here, unlike in a direct push.
    for (const auto& [msg, sender] : msgs) push(topic, msg, sender, true);
  }
}

// --- control processing ---

void RevaDidRouter::HandleRPC(const RPCPtr& rpc) {
  const auto* ctl = rpc->GetControl();
  if (!ctl) return;
  const auto& from = rpc->from;
  // Counts RPCs with a control part per peer; the heartbeat clears the counts.
  int count = ++rpcCount_[from];
  // While the node settles after a hold-up, what a peer sent over the whole hold-up comes in
  // at once, its usual RPC or two a second piled up well past the limit of one heartbeat
  // interval; among it may be a leaving child's PRUNE, without which the node would push its
  // backlog to that child. The limit counts again once the node has settled.
  if (count > RevaDidMaxControlRPCs && !settling()) {
    if (debugOn())
      Log()
          .Limited(PeerKey("rpcs", from))
          .Debugf(
              "{}peer {} has send RPCs too many times ({}) within this heartbeat interval; "
              "ignoring",
              tag(), from.ToString(), count);
    return;
  }
  if (debugOn())
    Log().Debugf("{}HandleRPC: rpc.from={}, msg.ctrl={}", tag(), from.ToString(), ctl->String());

  // graftTopics remembers what this RPC grafted, so that a PRUNE for the same topic in it is
  // ignored. The answers are gathered and go out in one RPC at the end.
  TopicSet graftTopics, graftReplies;
  std::map<std::string, int32_t> pruneReplies;

  // IHAVEs come before GRAFTs: a child's number is then known when reply() works out which
  // messages it lacks.
  for (const auto& ih : ctl->ihave) {
    std::string topic(ih.GetTopicID());
    if (!joined(topic)) continue;
    if (ih.messageIDs.size() != 1) {
      if (debugOn())
        Log()
            .Limited(PeerKey("ihave", from))
            .Debugf("{}peer {} sent invalid number of messageIDs", tag(), from.ToString());
      continue;
    }
    const auto& id = ih.messageIDs[0];
    // The single message ID is read as a sequence number in its byte form, the same form
    // emitGossip sends.
    auto seq =
        LiveSeq(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(id.data()), id.size()));
    if (!seq) continue;
    // Judged before it is recorded, so a new claim cannot shift the median it is measured against.
    if (!credible(topic, *seq)) {
      if (debugOn())
        Log()
            .Limited(PeerKey("claim", from))
            .Debugf("{}peer {} claims {}, far beyond {}: not recorded", tag(topic), from.ToString(),
                    *seq, lcache_.Peek(topic).first);
      continue;
    }
    auto& known = freshProgress(topic, from);
    // Assigned, not maximised: a peer may correct its claim downwards, while what it has delivered
    // stays as it was.
    known.seq = *seq;
    known.at = now();
    // The parent's claim becomes a debt it has to deliver. Another neighbour's claim only shows
    // that the node may be behind, and one from a peer in back-off does not count even for that.
    if (parent(topic) == from) {
      owe(topic, *seq);
    } else if (!inBackoff(topic, from)) {
      noteAhead(topic, *seq);
    }
  }
  for (const auto& g : ctl->graft) handleGraft(from, g, graftTopics, pruneReplies, graftReplies);
  for (const auto& pr : ctl->prune) handlePrune(from, pr, graftTopics);
  if (!pruneReplies.empty() || !graftReplies.empty()) reply(from, pruneReplies, graftReplies);
}

void RevaDidRouter::handleGraft(const PeerId& from, const pb::ControlGraft& g,
                                TopicSet& graftTopics, std::map<std::string, int32_t>& pruneReplies,
                                TopicSet& graftReplies) {
  std::string topic(g.GetTopicID());
  if (!joined(topic)) return;
  // Noted before the direction is looked at, so even a GRAFT with an invalid direction cancels a
  // PRUNE for the same topic in this RPC.
  graftTopics.insert(topic);
  auto par = parent(topic);
  // The direction is the sender's view: Upstream asks this node to be its parent, Downstream
  // offers to be this node's parent.
  switch (g.GetDirection()) {
    case pb::DirectionUpstream: {
      // The parent cannot become a child as well: the two would feed each other in a circle.
      if (!par.empty() && par == from) {
        pruneReplies[topic] = pb::DirectionDownstream;
      } else if (isChild(topic, from)) {
        // A repeated request from a child is confirmed again, with whatever catch-up is still due,
        // but takes no second place.
        graftReplies.insert(topic);
      } else if (static_cast<int>(children_[topic].size()) < Dhi_) {
        children_[topic].insert(from);
        // A new child's number may be unknown or far behind until its catch-up arrives; without
        // the grace the next heartbeat could remove it for lagging.
        addGrace(topic, from, RevaDidChildGrace);
        protect(from, topic);
        if (debugOn()) Log().Debugf("{}added child {}", tag(topic), from.ToString());
        graftReplies.insert(topic);
      } else {
        pruneReplies[topic] = pb::DirectionDownstream;
      }
      return;
    }
    case pb::DirectionDownstream: {
      // A repeated acceptance from the present parent changes nothing, and its age is not
      // restarted.
      if (!par.empty() && par == from) return;
      auto pending = pendingParent(topic);
      bool fromPending = pending && *pending == from;
      if (!fromPending && (pending || !par.empty())) {
        pruneReplies[topic] = pb::DirectionUpstream;
        if (debugOn())
          Log()
              .Limited(PeerKey("graft", from))
              .Debugf("{}reply PRUNE to invalid GRAFT from {}, pendingParent={}, parent={}",
                      tag(topic), from.ToString(), pending ? pending->ToString() : "",
                      par.ToString());
        return;
      }
      // A parent is taken for what it delivers, not for what it says: the catch-up that comes
      // with the candidate's acceptance (read before this control part) must reach the number
      // it was asked for, or the node must hold that number already. An offer nobody asked for
      // is refused: its catch-up was not taken, so it has shown nothing.
      uint64_t claimed = fromPending ? pendingParent_[topic].claimed : 0;
      // Either the candidate's delivery or the node's own cache may reach the claim. For a claim
      // of 120, a delivery up to 118 and an own newest of 90 give 118, which is refused; an own
      // newest of 120 would pass.
      uint64_t got = std::max(deliveredBy(topic, from), lcache_.Peek(topic).first);
      if (!fromPending || got < claimed) {
        pruneReplies[topic] = pb::DirectionUpstream;
        addBackoff(topic, from, RevaDidLiarBackoff);
        if (fromPending) {
          // Ending the request here lets the next heartbeat ask another neighbour without waiting
          // for the time-out; the held catch-up is thrown away unseen by the stream.
          pendingParent_.erase(topic);
          offered_.erase(topic);
          Log()
              .Limited(PeerKey("refuse", from))
              .Infof("{}refusing parent {}: it claimed {} and delivered {}", tag(topic),
                     from.ToString(), claimed, deliveredBy(topic, from));
        } else if (debugOn()) {
          Log()
              .Limited(PeerKey("refuse", from))
              .Debugf("{}refusing an offer nobody asked for from {}", tag(topic), from.ToString());
        }
        return;
      }
      // The old parent is given up only now that the new one has shown its messages, so the node
      // is not left without a source during the change.
      if (!par.empty()) {
        unprotect(par, topic);
        sendPrune(par, topic, pb::DirectionUpstream);
        if (debugOn())
          Log().Debugf("{}sent PRUNE to previous parent={}", tag(topic), par.ToString());
      }
      pendingParent_.erase(topic);
      protect(from, topic);
      setParent(topic, from);
      if (debugOn()) Log().Debugf("{}set parent {}", tag(topic), from.ToString());
      // Its catch-up, held until now, is taken as the parent's.
      if (auto o = offered_.find(topic); o != offered_.end()) {
        // By this point setParent has run, and it must have: Publish takes these messages only
        // from the parent. The list is taken out of offered_ before admit hands control to the
        // engine.
        auto kept = std::move(o->second);
        offered_.erase(o);
        for (const auto& m : kept) admit(m);
      }
      return;
    }
    default:
      if (debugOn())
        Log()
            .Limited(PeerKey("graft", from))
            .Debugf("{}peer {} sent invalid GRAFT", tag(topic), from.ToString());
  }
}

void RevaDidRouter::handlePrune(const PeerId& from, const pb::ControlPrune& pr,
                                const TopicSet& graftTopics) {
  std::string topic(pr.GetTopicID());
  if (!joined(topic)) return;
  if (graftTopics.count(topic)) {
    if (debugOn())
      Log()
          .Limited(PeerKey("prune", from))
          .Debugf("{}peer {} sent both PRUNE and GRAFT", tag(topic), from.ToString());
    return;
  }
  // The peer names the back-off; an absurd one is held to a day rather than wrapping.
  uint64_t secs = pr.GetBackoff();
  sync::Duration d = RevaDidBackoff;
  if (secs != 0) {
    // Capped while still unsigned. The largest 64-bit value converted straight to a signed count
    // would become -1 second, a back-off that is over before it starts.
    auto capped = std::min<uint64_t>(
        secs, static_cast<uint64_t>(
                  std::chrono::duration_cast<std::chrono::seconds>(RevaDidMaxBackoff).count()));
    d = std::chrono::seconds(static_cast<int64_t>(capped));
  }
  // Recorded for either direction. While it lasts, networkSeq does not choose the peer and
  // reference() ignores its claims.
  addBackoff(topic, from, d);
  if (!pr.peers.empty()) pxConnect(pr.peers);
  switch (pr.GetDirection()) {
    case pb::DirectionUpstream:
      if (isChild(topic, from)) {
        if (debugOn())
          Log().Debugf("{}child {} sent PRUNE, removing from children", tag(topic),
                       from.ToString());
        children_[topic].erase(from);
        unprotect(from, topic);
        // Pushes already queued for the former child would still be written to it, so they are
        // taken out of its queue.
        dropQueuedPushes(from, topic);
      }
      return;
    case pb::DirectionDownstream: {
      auto par = parent(topic);
      if (!par.empty() && par == from) {
        if (debugOn())
          Log().Debugf("{}parent {} sent PRUNE, resetting parent", tag(topic), from.ToString());
        resetParent(topic);
      }
      // A refusal from the candidate ends the request at once (the candidate is backed off
      // above), so that the next heartbeat may ask the next best neighbour rather than
      // wait out the request's time-out.
      auto pending = pendingParent(topic);
      if (pending && *pending == from) {
        pendingParent_.erase(topic);
        offered_.erase(topic);
      }
      return;
    }
    default:
      if (debugOn())
        Log()
            .Limited(PeerKey("prune", from))
            .Debugf("{}peer {} sent invalid PRUNE", tag(topic), from.ToString());
  }
}

// Walks back from the newest message to the nearest one that catchUpStart_ marks as a beginning,
// and returns everything from there on. With 10 to 15 cached and starts at 10 and 13, it returns
// 13, 14 and 15. Empty when no test is set or no start is cached.
std::vector<WireMessagePtr> RevaDidRouter::fromLastStart(
    const std::vector<WireMessagePtr>& cached) const {
  if (!catchUpStart_) return {};
  // Testing before the decrement lets the unsigned index reach 0 without wrapping.
  for (size_t i = cached.size(); i-- > 0;) {
    if (catchUpStart_(*cached[i])) {
      return {cached.begin() + static_cast<std::ptrdiff_t>(i), cached.end()};
    }
  }
  return {};
}

// Adds to `out` the cached messages a new or returning child needs, judged by the number it last
// announced. Adds nothing when the cache is empty; the acceptance then goes out alone.
void RevaDidRouter::catchUp(const PeerId& to, const std::string& topic, RPC& out) {
  auto cached = lcache_.Get(topic, 0);  // oldest first
  if (cached.empty()) return;
  uint64_t s = knownSeq(topic, to).value_or(0);
  // Safe to dereference: Publish caches a message only after its number has been read.
  uint64_t oldest = *LiveSeq(cached.front()->GetSeqno());
  std::vector<WireMessagePtr> msgs;
  // The + 1 admits a child that stands just before the window. With 40 to 60 cached, a child at 39
  // lacks nothing older and gets all of them; one at 38 misses 39, which is gone, so it is treated
  // as a newcomer.
  if (s != 0 && s + 1 >= oldest) {
    // A child whose number lies within the window: what it lacks.
    for (const auto& m : cached)
      if (*LiveSeq(m->GetSeqno()) > s) msgs.push_back(m);
  } else {
    // A newcomer, or one behind the whole window: the message in progress from its start
    // (for a stream, the current segment), or else the newest alone; never the window,
    // which would make a small question cost a large answer.
    msgs = fromLastStart(cached);
    if (msgs.empty()) msgs.push_back(cached.back());
  }
  // Nothing is sent twice to one peer within the cache's lifetime, however often it asks.
  uint64_t floor = std::max(s, sentUpTo(topic, to));
  for (auto& m : msgs) {
    if (*LiveSeq(m->GetSeqno()) > floor && !AuthoredBy(*m, to)) out.publish.push_back(std::move(m));
  }
}

// Answers all GRAFTs of one RPC together. Catch-up and acceptance share an RPC on purpose: the
// receiver reads the messages before the control part, so they count as delivered when its
// handleGraft checks the claim.
void RevaDidRouter::reply(const PeerId& to, const std::map<std::string, int32_t>& pruneReplies,
                          const TopicSet& graftReplies) {
  auto out = std::make_shared<RPC>();
  out->control.emplace();
  for (const auto& topic : graftReplies) {
    catchUp(to, topic, *out);
    pb::ControlGraft g;
    g.topicID = topic;
    g.direction = pb::DirectionDownstream;
    out->control->graft.push_back(std::move(g));
  }
  for (const auto& [topic, dir] : pruneReplies) {
    out->control->prune.push_back(makePrune(topic, dir));
  }
  // On a failed send nothing is noted as sent, even if some fragments went out, so the peer can be
  // given the messages when it asks again.
  if (!sendRPC(to, out)) return;
  for (const auto& m : out->publish) noteSent(m->topicIDs[0], to, *LiveSeq(m->GetSeqno()));
}

// --- heartbeat ---

void RevaDidRouter::heartbeat() {
  heartbeatTicks_++;
  // Must come before lastBeat_ is renewed, because the gap it looks for is gone afterwards.
  settling();
  lastBeat_ = now();
  releaseHeld();
  // After a hold-up the node reads first what its sockets held, its parent's backlog among
  // it: it seeks no new parent meanwhile, whose catch-up would repeat that backlog, and
  // holds no parent to account for what is still on its way.
  const bool settle = now() < settleUntil_;
  if (heartbeatTicks_ % RevaDidCleanupTicks == 0) {
    auto cutoff = now() - RevaDidCleanupSlack;
    for (auto* table : {&backoff_, &grace_}) {
      for (auto t = table->begin(); t != table->end();) {
        // Entries are removed once they have been over for longer than the slack, and topics left
        // empty go with them, which keeps both tables from growing without end.
        std::erase_if(t->second, [&](const auto& e) { return e.second < cutoff; });
        t = t->second.empty() ? table->erase(t) : std::next(t);
      }
    }
    auto aged = now() - RevaDidCacheTTL;
    for (auto& [_, seqs] : peerSeq_) {
      std::erase_if(seqs, [&](const auto& e) { return e.second.at <= aged; });
    }
    for (auto t = sentTo_.begin(); t != sentTo_.end();) {
      std::erase_if(t->second, [&](const auto& e) { return e.second.at <= aged; });
      t = t->second.empty() ? sentTo_.erase(t) : std::next(t);
    }
  }
  // Both are limits per heartbeat interval, so a new interval starts them afresh.
  rpcCount_.clear();
  toldOff_.clear();

  std::map<PeerId, std::vector<std::string>> tograft, toprune;
  auto topics = joinedTopics();
  for (const auto& topic : topics) {
    if (settle) continue;
    auto d = owed_.find(topic);
    // Done before a new parent is sought: leaveLiar frees the place and backs the peer off, so a
    // replacement can be asked in this same beat.
    if (d != owed_.end() && now() - d->second.since >= RevaDidProveTimeout) {
      leaveLiar(topic, "it did not deliver what it claimed");
    }
    auto cand = shouldFindParent(topic);
    if (!cand) continue;
    if (tracer_) tracer_->Graft(*cand, topic);
    // Grouped by peer, so one RPC carries the requests for all topics in which it was chosen.
    tograft[*cand].push_back(topic);
    offered_.erase(topic);
    // The claim is fixed at the time of asking; handleGraft holds the candidate to this number,
    // not to one it announces later.
    pendingParent_[topic] = pendingParentEntry{*cand, now(), knownSeq(topic, *cand).value_or(0)};
    if (debugOn())
      Log().Debugf("{}sending GTAFT to parent candidate {}", tag(topic), cand->ToString());
  }

  for (const auto& topic : topics) {
    auto it = children_.find(topic);
    if (it == children_.end()) continue;
    uint64_t mySeq = lcache_.Peek(topic).first;
    for (auto c = it->second.begin(); c != it->second.end();) {
      if (inGrace(topic, *c)) {
        ++c;
        continue;
      }
      // The number comes from the child's IHAVEs; one that is silent or whose entry expired counts
      // as 0. With a limit of 30 and an own number of 100, a child at 69 is removed and one at 70
      // stays. Up to an own number of 30 nobody is removed.
      uint64_t s = knownSeq(topic, *c).value_or(0);
      // Compared without wrapping: s + 30 < mySeq.
      if (mySeq > RevaDidLagLimit && s < mySeq - RevaDidLagLimit) {
        if (debugOn())
          Log().Debugf("{}removing outdated child {}, myseq: {}, ls.peerSeq[topic][child]: {}",
                       tag(topic), c->ToString(), mySeq, s);
        // A copy, because erase destroys the element that *c refers to while the peer is still
        // needed below.
        PeerId child = *c;
        if (tracer_) tracer_->Prune(child, topic);
        c = it->second.erase(c);
        unprotect(child, topic);
        dropQueuedPushes(child, topic);
        addBackoff(topic, child, RevaDidBackoff);
        toprune[child].push_back(topic);
      } else {
        ++c;
      }
    }
  }

  // The order matters: emitGossip only queues, sendGraftPrune takes a peer's queued IHAVE along
  // with its GRAFT, and flush sends what is left over.
  emitGossip();
  sendGraftPrune(tograft, std::move(toprune));
  flush();

  if (heartbeatTicks_ % RevaDidTopologyTicks == 0) {
    for (const auto& topic : topics) {
      auto [best, bestSeq] = networkSeq(topic);
      Log().Infof(
          "{}Revadid topology: parent={}, children={}, known peers in topic={}, myseq={}, "
          "bestNeighor={}, bestNeighorSeq={}",
          tag(topic), parent(topic).ToString(), Ids(children(topic)), topicPeers(topic).size(),
          lcache_.Peek(topic).first, best.ToString(), bestSeq);
    }
  }
}

// Chooses the peer to ask for a place as its child, or none. Its checks also end an expired
// request, so it changes state and is meant to be called once per topic and beat.
std::optional<PeerId> RevaDidRouter::shouldFindParent(const std::string& topic) {
  if (topic == ownedTopic_) return std::nullopt;
  auto pend = pendingParent_.find(topic);
  if (pend != pendingParent_.end()) {
    if (now() - pend->second.requestedAt < RevaDidPendingTimeout) return std::nullopt;
    // A candidate that let the request expire is backed off, so networkSeq passes over it and the
    // next choice falls on someone else.
    addBackoff(topic, pend->second.id, RevaDidBackoff);
    pendingParent_.erase(pend);
    offered_.erase(topic);
  }
  auto seqs = peerSeq_.find(topic);
  if (seqs == peerSeq_.end()) return std::nullopt;
  uint64_t mySeq = lcache_.Peek(topic).first;
  auto [best, bestSeq] = networkSeq(topic);
  auto par = parent_.find(topic);
  bool hasParent = par != parent_.end() && !par->second.id.empty();
  if (debugOn())
    Log().Debugf(
        "{}shouldFindParent: currentParent={}, parentSeq={}, myseq={}, bestSeq={}, bestPeer={}, "
        "ls.peerSeq={}",
        tag(topic), hasParent ? par->second.id.ToString() : "",
        hasParent ? knownSeq(topic, par->second.id).value_or(0) : 0, mySeq, bestSeq,
        best.ToString(), SeqsText(seqs->second));
  // A parent must be strictly ahead of the node; an equal or older neighbour has nothing to offer
  // it. This also makes bestSeq - mySeq below safe from wrapping.
  if (best.empty() || bestSeq <= mySeq) return std::nullopt;
  if (hasParent) {
    // A new parent gets this time to prove itself, which stops the node from hopping between
    // neighbours with similar numbers.
    if (now() - par->second.added < RevaDidMinParentAge) return std::nullopt;
    noteAhead(topic, bestSeq);
    // A parent that has kept the node behind a neighbour for the stall time is left; one
    // that only lags the best neighbour a little is left once that neighbour is the margin
    // ahead.
    auto behind = behindSince_.find(topic);
    bool stalled = behind != behindSince_.end() && now() - behind->second >= RevaDidStallTimeout;
    // With a margin of 10 and an own number of 100, a neighbour at 103 is not worth the change
    // unless the node has stalled, while one at 110 is.
    if (!stalled && bestSeq - mySeq < RevaDidSwitchMargin) return std::nullopt;
  }
  return best;
}

void RevaDidRouter::dropQueuedPushes(const PeerId& child, const std::string& topic) {
  auto q = outbound(child);
  if (!q) return;
  // Only bare pushes of the topic: gossip, control and other topics' messages still go.
  auto n = q->RemoveIf([&](const RPCPtr& r) {
    // An RPC that also carries control or subscriptions has to reach the peer, so it stays in the
    // queue even if it holds messages of the topic.
    if (r->GetControl() || !r->subscriptions.empty() || r->publish.empty()) return false;
    return std::all_of(r->publish.begin(), r->publish.end(), [&](const WireMessagePtr& m) {
      return m->topicIDs.size() == 1 && m->topicIDs[0] == topic;
    });
  });
  if (n && debugOn())
    Log().Debugf("{}dropped {} queued pushes to former child {}", tag(topic), n, child.ToString());
}

// Opens a debt for what the parent claims, unless the parent or the cache already covers it.
void RevaDidRouter::owe(const std::string& topic, uint64_t seq) {
  if (deliveredBy(topic, parent(topic)) >= seq || lcache_.Peek(topic).first >= seq) return;
  // An open debt is neither raised nor restarted. If the parent claims 50 and then 60, it must
  // still reach 50 within the time counted from the first claim; renewing it with each IHAVE would
  // let a parent that delivers nothing put off the deadline forever.
  owed_.try_emplace(topic, debt{seq, now()});
}

// Gives up a parent that failed its debt. The log line reads the parent's numbers and the PRUNE
// needs its ID, so resetParent comes last.
void RevaDidRouter::leaveLiar(const std::string& topic, const char* why) {
  auto par = parent(topic);
  if (par.empty()) return;
  Log()
      .Limited(PeerKey("leave", par))
      .Infof("{}leaving parent {}: {} (claimed {}, delivered {})", tag(topic), par.ToString(), why,
             knownSeq(topic, par).value_or(0), deliveredBy(topic, par));
  if (tracer_) tracer_->Prune(par, topic);
  unprotect(par, topic);
  sendPrune(par, topic, pb::DirectionUpstream);
  addBackoff(topic, par, RevaDidLiarBackoff);
  resetParent(topic);
}

void RevaDidRouter::noteAhead(const std::string& topic, uint64_t seq) {
  if (seq <= lcache_.Peek(topic).first) return;
  // Keeps the first time the node was seen behind, so repeated claims do not restart the stall
  // clock; a new message taken by Publish clears it.
  behindSince_.try_emplace(topic, now());
}

// Finds the best neighbour other than the parent and its number, or an empty ID and 0 when none
// qualifies. Expired, backed-off and incredible claims are left out.
std::pair<PeerId, uint64_t> RevaDidRouter::networkSeq(const std::string& topic) {
  auto seqs = peerSeq_.find(topic);
  if (seqs == peerSeq_.end()) return {PeerId(), 0};
  auto par = parent(topic);
  // A claim recorded while the node knew less may have become incredible since.
  const uint64_t ref = reference(topic);
  std::vector<PeerId> best;
  uint64_t bestSeq = 0;
  for (const auto& [p, e] : seqs->second) {
    uint64_t s = e.seq;
    if (s == 0 || now() - e.at >= RevaDidCacheTTL || inBackoff(topic, p) ||
        (!par.empty() && p == par) || !Within(ref, s))
      continue;
    // A higher number starts the list anew and an equal one joins it: for 50, 70 and 70 the list
    // ends with the two peers at 70.
    if (s > bestSeq) {
      best.clear();
      bestSeq = s;
    }
    if (s == bestSeq) best.push_back(p);
  }
  if (best.empty()) return {PeerId(), 0};
  // Among equals the choice is uniform: nodes that look at the same neighbours at once
  // (viewers joining together, the children of a parent that went) then spread over them
  // rather than all ask the same one, which would take four and refuse the rest.
  return {best[processRandom().Below(best.size())], bestSeq};
}

void RevaDidRouter::emitGossip() {
  for (const auto& topic : joinedTopics()) {
    // With no message cached there is no number to announce, and the topic is skipped.
    auto [head, ok] = lcache_.PeekStr(topic);
    if (!ok) continue;
    auto par = parent(topic);
    auto pending = pendingParent(topic);
    auto kids = children(topic);
    std::vector<PeerId> peers;
    // Children are left out because they get the messages themselves; parent and candidate are set
    // aside here and added at the end.
    for (const auto& p : topicPeers(topic)) {
      if ((!par.empty() && p == par) || kids.count(p)) continue;
      if (pending && p == *pending) continue;
      // The node itself is the sender of its own messages, never a gossip target.
      if (p == self()) continue;
      peers.push_back(p);
    }
    // A quarter of the other peers, but at least Dlazy_. With a Dlazy_ of 6, 40 peers give 10 and
    // 12 peers give 6.
    size_t target = std::max<size_t>(static_cast<size_t>(Dlazy_), peers.size() / 4);
    shufflePeers(peers);
    // The candidate learns the node's number with its GRAFT (the IHAVE goes out in the same
    // RPC and is read first), so that its catch-up holds what the node lacks and no more.
    if (pending && *pending != par) peers.push_back(*pending);
    // The parent needs this number: without fresh IHAVEs its heartbeat would count this node as 0
    // and remove it as lagging.
    if (!par.empty()) peers.push_back(par);
    // Trimming from the front hits the shuffled peers first and spares the candidate and the
    // parent at the end. With a target of 6, ten others and both of these make 12: six go, and
    // four random peers stay beside them.
    if (peers.size() > target) peers.erase(peers.begin(), peers.end() - target);

    pb::ControlIHave ih;
    ih.topicID = topic;
    ih.messageIDs.push_back(head);
    std::set<PeerId> to(peers.begin(), peers.end());
    if (debugOn()) Log().Debugf("{}sending gossip to {}", tag(topic), Ids(to));
    for (const auto& p : peers) gossip_[p].push_back(ih);
  }
}

// Sends the beat's requests and removals, at most one RPC per peer. `toprune` is taken by value
// because entries that travel with a GRAFT are erased, leaving the second loop those still unsent.
void RevaDidRouter::sendGraftPrune(const std::map<PeerId, std::vector<std::string>>& tograft,
                                   std::map<PeerId, std::vector<std::string>> toprune) {
  for (const auto& [p, topics] : tograft) {
    auto out = std::make_shared<RPC>();
    out->control.emplace();
    for (const auto& t : topics) {
      pb::ControlGraft g;
      g.topicID = t;
      g.direction = pb::DirectionUpstream;
      out->control->graft.push_back(std::move(g));
    }
    auto pr = toprune.find(p);
    if (pr != toprune.end()) {
      for (const auto& t : pr->second) {
        out->control->prune.push_back(makePrune(t, pb::DirectionDownstream));
      }
      toprune.erase(pr);
    }
    sendRPC(p, out);
  }
  for (const auto& [p, topics] : toprune) {
    auto out = std::make_shared<RPC>();
    out->control.emplace();
    for (const auto& t : topics)
      out->control->prune.push_back(makePrune(t, pb::DirectionDownstream));
    sendRPC(p, out);
  }
}

void RevaDidRouter::flush() {
  // sendRPC erases from gossip_ as it goes, so the loop runs over a moved-out map and puts each
  // entry back just before sending. The empty RPC is only a carrier for it.
  auto queued = std::move(gossip_);
  gossip_.clear();
  for (auto& [p, ihave] : queued) {
    gossip_[p] = std::move(ihave);
    sendRPC(p, std::make_shared<RPC>());
  }
  // Moved out for a similar reason: if a queue is still full, doDropRPC writes the entry into
  // control_ again, where it waits for the next try.
  auto kept = std::move(control_);
  control_.clear();
  for (auto& [p, ctl] : kept) {
    auto out = std::make_shared<RPC>();
    out->control.emplace();
    out->control->graft = std::move(ctl.graft);
    out->control->prune = std::move(ctl.prune);
    if (auto q = outbound(p)) doSendRPC(p, q, out);
  }
}

// --- sending ---

bool RevaDidRouter::sendRPC(const PeerId& to, const RPCPtr& out) {
  // `out` may already sit in other peers' queues, so it is never altered; a copy is made only when
  // there is something to attach.
  std::shared_ptr<RPC> copy;
  auto kept = control_.find(to);
  if (kept != control_.end()) {
    copy = std::make_shared<RPC>(*out);
    if (!copy->control) copy->control.emplace();
    for (auto& g : kept->second.graft) {
      // Kept control may be out of date by now. A GRAFT goes along only while the peer is still a
      // child, a PRUNE only while it is not; the rest is discarded with the entry.
      if (isChild(std::string(g.GetTopicID()), to)) copy->control->graft.push_back(std::move(g));
    }
    for (auto& pr : kept->second.prune) {
      if (!isChild(std::string(pr.GetTopicID()), to)) copy->control->prune.push_back(std::move(pr));
    }
    control_.erase(kept);
  }
  auto gq = gossip_.find(to);
  if (gq != gossip_.end()) {
    if (!copy) copy = std::make_shared<RPC>(*out);
    if (!copy->control) copy->control.emplace();
    copy->control->ihave = std::move(gq->second);
    gossip_.erase(gq);
  }
  auto q = outbound(to);
  // The peer has no queue, and false keeps the caller from noting the messages as sent.
  if (!q) return false;
  return doSendRPC(to, q, copy ? RPCPtr(copy) : out);
}

bool RevaDidRouter::doSendRPC(const PeerId& to, const std::shared_ptr<PeerQueue>& q,
                              const RPCPtr& out) {
  auto limit = maxMessageSize();
  // Strictly below the limit: an RPC of exactly that size is split as well. TrySend does not wait,
  // so a peer that reads slowly cannot hold up the event loop.
  if (out->Size() < limit) {
    if (!q->TrySend(out)) {
      doDropRPC(to, out, "queue full");
      return false;
    }
    if (tracer_) tracer_->SendRPC(*out, to);
    return true;
  }
  auto parts = fragmentRPC(out, limit);
  if (!parts) {
    doDropRPC(to, out, "unable to fragment RPC: " + parts.error().message());
    return false;
  }
  // One dropped fragment makes the result false, yet the remaining ones are still tried, so a
  // false result does not mean that nothing went out.
  bool all = true;
  for (const auto& part : *parts) {
    if (!q->TrySend(part)) {
      doDropRPC(to, part, "queue full");
      all = false;
      continue;
    }
    if (tracer_) tracer_->SendRPC(*part, to);
  }
  return all;
}

void RevaDidRouter::doDropRPC(const PeerId& to, const RPCPtr& out, const std::string& reason) {
  // A peer that stops reading makes every RPC to it a drop.
  Log()
      .Limited(PeerKey("drop", to))
      .Warnf("{}dropping message to peer {}: {}", tag(), to.ToString(), reason);
  if (tracer_) tracer_->DropRPC(*out, to);
  const auto* ctl = out->GetControl();
  // Messages and gossip of a dropped RPC are given up. GRAFT and PRUNE are kept for a later send,
  // since losing them would leave the two peers with different views of the tree.
  if (!ctl || (ctl->graft.empty() && ctl->prune.empty())) return;
  pb::ControlMessage keep;
  keep.graft = ctl->graft;
  keep.prune = ctl->prune;
  control_[to] = std::move(keep);
}

// Leaves the peer list empty, so this router follows other nodes' peer exchange but offers none in
// its own PRUNEs.
pb::ControlPrune RevaDidRouter::makePrune(const std::string& topic, int32_t direction) const {
  pb::ControlPrune pr;
  pr.topicID = topic;
  pr.direction = direction;
  pr.backoff = RevaDidPruneBackoffSeconds;
  return pr;
}

// Upstream leaves the receiver as its child, Downstream removes the receiver from this node's
// children; handlePrune reads them that way on the other side.
void RevaDidRouter::sendPrune(const PeerId& to, const std::string& topic, int32_t direction) {
  auto out = std::make_shared<RPC>();
  out->control.emplace();
  out->control->prune.push_back(makePrune(topic, direction));
  sendRPC(to, out);
}

// --- peer exchange ---

void RevaDidRouter::pxConnect(std::vector<pb::PeerInfo> peers) {
  // Shuffled before it is cut, so the choice among too many is random and not the order the sender
  // picked.
  if (peers.size() > RevaDidMaxPXPeers) {
    shufflePeerInfo(peers);
    peers.resize(RevaDidMaxPXPeers);
  }
  for (const auto& pi : peers) {
    auto id = PeerId::FromBytes(pi.GetPeerID());
    if (!id) continue;
    if (p_ && p_->host()->Connected(*id)) continue;
    connectInfo ci{*id, std::nullopt};
    if (pi.signedPeerRecord) {
      auto env = libp2p::Envelope::Open(*pi.signedPeerRecord, libp2p::kPeerRecordDomain);
      if (!env) {
        Log()
            .Limited(PeerKey("px", *id))
            .Warnf("{}PX: error unmarshalling peer record obtained through px: {}", tag(),
                   env.error().message());
        continue;
      }
      auto type = std::span<const uint8_t>(libp2p::kPeerRecordPayloadType);
      if (!std::equal(env->payload_type.begin(), env->payload_type.end(), type.begin(),
                      type.end())) {
        Log()
            .Limited(PeerKey("px", *id))
            .Warnf(
                "{}PX: bogus peer record obtained through px: envelope payload is not PeerRecord",
                tag());
        continue;
      }
      auto rec = libp2p::PeerRecord::Unmarshal(env->payload);
      if (!rec) {
        Log()
            .Limited(PeerKey("px", *id))
            .Warnf("{}PX: error unmarshalling peer record obtained through px: {}", tag(),
                   rec.error().message());
        continue;
      }
      // A record may be well formed and still describe someone else; its addresses would then be
      // stored under the wrong peer.
      if (rec->peer_id != *id) {
        Log()
            .Limited(PeerKey("px", *id))
            .Warnf(
                "{}PX: bogus peer record obtained through px: peer ID {} doesn't match expected "
                "peer {}",
                tag(), rec->peer_id.ToString(), id->ToString());
        continue;
      }
      ci.spr = std::move(*env);
    }
    // This runs on the event loop, so it must not wait for room in the queue; a peer that does not
    // fit is simply not dialled.
    if (!connect_->TrySend(std::move(ci))) {
      if (debugOn())
        Log().Debugf("{}PX: ignoring peer connection attempt; too many pending connections", tag());
    }
  }
}

// Runs on its own thread and therefore keeps to connect_, the host and the log tag; the router's
// tables must not be touched from here.
void RevaDidRouter::connector(std::stop_token stop) {
  const auto& ctx = p_->ctx();
  while (!stop.stop_requested()) {
    auto ci = connect_->Recv(ctx);
    if (!ci) return;
    auto* host = p_->host();
    // Checked again, because the peer may have connected while its entry waited in the queue.
    if (host->Connected(ci->p)) continue;
    if (debugOn()) Log().Debugf("{}PX: connecting to {}", tag(), ci->p.ToString());
    // The peer store keeps no certified address book, so a record only vouches for the
    // peer; its addresses are learnt as plain ones.
    if (ci->spr) {
      auto rec = libp2p::PeerRecord::Unmarshal(ci->spr->payload);
      if (rec) host->peer_store().AddAddrs(ci->p, rec->addresses, libp2p::host::kTempAddrTTL);
    }
    // A peer that came without a record can still be dialled if the store already knows addresses
    // for it.
    auto info = host->peer_store().Get(ci->p);
    // One time-out covers all addresses of the peer together, so a long list does not hold the
    // thread longer.
    auto [dctx, cancel] = sync::WithTimeout(ctx, RevaDidConnectTimeout);
    Error err("no addresses");
    bool ok = false;
    for (const auto& a : info ? info->addrs : std::vector<libp2p::Multiaddr>{}) {
      // The peer ID is appended so that the dial names whom it expects at the address; an address
      // that does not parse with it is skipped.
      auto full = libp2p::Multiaddr::Parse(a.ToString() + "/p2p/" + ci->p.ToString());
      if (!full) continue;
      auto r = host->Connect(*full, dctx);
      if (r) {
        ok = true;
        break;
      }
      err = r.error();
    }
    cancel();
    if (!ok) {
      if (debugOn())
        Log().Debugf("{}PX: error connecting to {}: {}", tag(), ci->p.ToString(), err.message());
    }
  }
}

// --- construction ---

Expected<std::unique_ptr<PubSub>> NewRevaDidWith(const sync::Context& ctx, libp2p::host::Host* host,
                                                 std::shared_ptr<RevaDidRouter> rt,
                                                 std::vector<Option> opts) {
  // Added after the caller's options, in place of the engine's default of signing and verifying:
  // messages are checked but not signed by the engine.
  opts.push_back(WithMessageSignaturePolicy(kMsgVerification));
  return NewPubSub(ctx, host, std::move(rt), std::move(opts));
}

Expected<std::unique_ptr<PubSub>> NewRevaDid(const sync::Context& ctx, libp2p::host::Host* host,
                                             const std::string& ownedTopic,
                                             std::vector<Option> opts) {
  return NewRevaDidWith(ctx, host, std::make_shared<RevaDidRouter>(ownedTopic), std::move(opts));
}

}  // namespace corvex::relay::network::pubsub
