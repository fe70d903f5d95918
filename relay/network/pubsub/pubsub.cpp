/*
 * Builds a pubsub engine, runs its event loop and carries messages from peers to local subscribers
 * and the router. Peer, topic and subscription state belongs to the loop: public calls hand it
 * closures through eval and wait on a channel for the answer. Host callbacks enter through a
 * shared gate that outlives the engine and turns them away once it closes. An incoming RPC passes
 * through handleIncomingRPC, then pushMsg for each wanted message, then the validation pipeline
 * and publishMessage. NewPubSub applies the options before it builds anything that reads them, and
 * the destructor takes things down in a fixed order.
 */
#include "relay/network/pubsub/pubsub.h"

#include <condition_variable>
#include <random>

#include "relay/network/pubsub/livecache.h"
#include "relay/network/pubsub/log.h"
#include "relay/network/pubsub/topic.h"

namespace corvex::relay::network::pubsub {

using namespace std::chrono_literals;

// Lets host callbacks outlive the engine safely to call: they share this object instead of holding
// an engine pointer. `p` and `active` change only under `mu`, so a callback either sees a null `p`
// and does nothing, or is counted before Close can look.
struct PubSub::HostGate {
  std::mutex mu;
  std::condition_variable idle;
  PubSub* p = nullptr;
  int active = 0;

  // Runs fn(p) unless the engine is going; the destructor waits for runs under way.
  template <class F>
  void Run(F&& fn) {
    PubSub* engine;
    {
      std::lock_guard lock(mu);
      if (!p) return;
      engine = p;
      active++;
    }
    // The lock is not held during the call, so callbacks can overlap and a slow one does not block
    // others from entering. The count taken above is what keeps the engine alive meanwhile.
    fn(engine);
    std::lock_guard lock(mu);
    if (--active == 0) idle.notify_all();
  }
  // Clearing `p` first stops new runs, so the wait covers only those already counted. It must not
  // be called from inside Run, because that run would keep `active` above 0 and the wait would not
  // end.
  void Close() {
    std::unique_lock lock(mu);
    p = nullptr;
    idle.wait(lock, [&] { return active == 0; });
  }
};

namespace {

// Retry delays of announcements: 1 to 1000 ms, uniform.
std::chrono::milliseconds AnnounceRetryDelay() {
  // The generator is shared by retry tasks that may run at the same time, and it is not safe for
  // concurrent use without the lock.
  static std::mutex mu;
  static std::mt19937_64 gen(
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  std::lock_guard lock(mu);
  return std::chrono::milliseconds(1 + std::uniform_int_distribution<int>(0, 999)(gen));
}

uint64_t UnixNanos() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

// --- options ---

Option WithMessageSignaturePolicy(MessageSignaturePolicy policy) {
  return [policy](PubSub* p) -> Status {
    p->signPolicy_ = policy;
    return {};
  };
}

// Changes only the signing bit and leaves the verification bit as it was, so this option and
// WithStrictSignatureVerification can be combined. WithMessageSignaturePolicy replaces the whole
// policy, so it undoes either of them if it comes later in the list.
Option WithMessageSigning(bool enabled) {
  return [enabled](PubSub* p) -> Status {
    if (enabled) {
      p->signPolicy_ |= kMsgSigning;
    } else {
      p->signPolicy_ &= static_cast<MessageSignaturePolicy>(~kMsgSigning);
    }
    return {};
  };
}

Option WithStrictSignatureVerification(bool required) {
  return [required](PubSub* p) -> Status {
    if (required) {
      p->signPolicy_ |= kMsgVerification;
    } else {
      p->signPolicy_ &= static_cast<MessageSignaturePolicy>(~kMsgVerification);
    }
    return {};
  };
}

Option WithDiscovery(std::shared_ptr<Discovery> d) {
  return [d](PubSub* p) -> Status {
    p->disc_ = d;
    return {};
  };
}

// Whichever tracer option runs first creates `tracer_`, and later ones add to the same object, so
// their order does not matter for having both.
Option withInternalTracer(std::shared_ptr<internalTracer> t) {
  return [t](PubSub* p) -> Status {
    if (!p->tracer_) p->tracer_ = std::make_unique<pubsubTracer>(p->signID_, p->msgID_);
    p->tracer_->AddInternal(t);
    return {};
  };
}

Option WithEventTracer(std::shared_ptr<EventTracer> t) {
  return [t](PubSub* p) -> Status {
    if (!p->tracer_) p->tracer_ = std::make_unique<pubsubTracer>(p->signID_, p->msgID_);
    p->tracer_->SetEventTracer(t);
    return {};
  };
}

Option withSeenClock(NowFunction now) {
  return [now](PubSub* p) -> Status {
    p->seenClock_ = now;
    return {};
  };
}

Option withStreamOpener(StreamOpener opener) {
  return [opener](PubSub* p) -> Status {
    p->opener_ = opener;
    return {};
  };
}

// The count is read once, when NewPubSub creates the pipeline after all options have run.
Option withValidateWorkers(size_t n) {
  return [n](PubSub* p) -> Status {
    p->validateWorkers_ = n;
    return {};
  };
}

// --- construction ---

PubSub::PubSub(const sync::Context& ctx, libp2p::host::Host* host, std::shared_ptr<PubSubRouter> rt)
    : counter_(UnixNanos()), host_(host), rt_(std::move(rt)), signID_(host->id()) {
  std::tie(ctx_, cancel_) = sync::WithCancel(ctx);
  std::tie(stop_ctx_, stop_) = sync::WithCancel(sync::Context());
  opener_ = [host](const sync::Context& c, const PeerId& p,
                   const std::vector<std::string>& protocols) {
    return host->NewStream(p, protocols, c);
  };
  gate_ = std::make_shared<HostGate>();
  gate_->p = this;
}

Expected<std::unique_ptr<PubSub>> NewPubSub(const sync::Context& ctx, libp2p::host::Host* host,
                                            std::shared_ptr<PubSubRouter> rt,
                                            std::vector<Option> opts) {
  std::unique_ptr<PubSub> p(new PubSub(ctx, host, std::move(rt)));
  for (auto& opt : opts) {
    if (auto st = opt(p.get()); !st) return Fail(st.error());
  }
  // Signing needs both an author and that author's private key. Checking here makes a bad setup
  // fail before discovery, handlers or the loop have been started.
  if (mustSign(p->signPolicy_)) {
    if (p->signID_.empty()) {
      return Fail("strict signature usage enabled but message author was disabled");
    }
    p->signKey_ = host->PrivateKey(p->signID_);
    if (!p->signKey_) {
      return Fail("can't sign for peer " + p->signID_.ToString() + ": no private key");
    }
  }
  p->val_ = std::make_unique<ValidationPipeline>(p->validateWorkers_);
  p->seenMessages_ = std::make_unique<TimeCache>(TimeCacheDuration, p->seenClock_);
  if (p->disc_) {
    if (auto st = p->disc_->Start(p.get()); !st) return Fail(st.error());
  }
  // The router is attached before it is asked for its protocols, and those are kept so the
  // destructor can remove exactly the handlers installed here.
  p->rt_->Attach(p.get());
  p->protocols_ = p->rt_->Protocols();
  // The handlers copy the shared gate pointer, so one that fires during or after destruction still
  // has a valid gate to ask.
  auto gate = p->gate_;
  for (const auto& proto : p->protocols_) {
    host->SetStreamHandler(proto, [gate](std::shared_ptr<Stream> s, const PeerId& peer) {
      gate->Run([&](PubSub* engine) { engine->handleNewStream(s, peer); });
    });
  }
  p->connected_handler_ = host->AddConnectedHandler(
      [gate](const PeerId& peer) { gate->Run([&](PubSub* engine) { engine->Connected(peer); }); });
  p->val_->Start(p.get());
  if (auto st = p->tasks_.Go([engine = p.get()] { engine->processLoop(); }); !st) {
    Log().Fatalf("Failed to start pubsub: {}", st.error());
  }
  return p;
}

// The order matters. Cancelling `ctx_` ends the loop, and removing the handlers stops further
// callbacks from being registered with the host. The gate closes before the wait on `tasks_`, so
// no running callback can still be using the engine afterwards. `val_` goes last because loop
// tasks call into it through pushMsg.
PubSub::~PubSub() {
  cancel_();
  host_->RemoveConnectedHandler(connected_handler_);
  for (const auto& proto : protocols_) host_->RemoveStreamHandler(proto);
  stop_();
  gate_->Close();
  tasks_.Wait();
  val_.reset();
}

// --- the event loop ---

void PubSub::processLoop() {
  while (auto task = loop_.Next(ctx_)) (*task)();
  Log().Info("pubsub processloop shutting down");
  // Cleanup happens on the loop itself, after its last task, so the maps need no lock. Closing
  // each queue tells its writer to finish, and `announced_` returns to 0 along with the maps it
  // counts.
  for (auto& [peer, q] : peers_) q->Close();
  peers_.clear();
  topics_.clear();
  peerTopics_.clear();
  announced_ = 0;
}

// A false result means the engine has ended and `fn` will not run, so callers must then return
// without waiting for an answer.
bool PubSub::eval(std::function<void()> fn) { return loop_.Handover(ctx_, std::move(fn)); }

void PubSub::SendValidated(MessagePtr m) {
  (void)loop_.Post(ctx_, LoopQueue::kValidated, [this, m] { publishMessage(m); });
}

// The atomic add gives concurrent callers different numbers without a lock: with the counter at
// 100, the next two calls use 101 and 102.
pb::Bytes PubSub::nextSeqno() { return SeqnoOf(counter_.fetch_add(1) + 1); }

void PubSub::Reject(const Message& m, std::string_view reason) {
  if (tracer_) tracer_->RejectMessage(m, reason);
}

// Subscription changes are applied before the router is asked about the sender, so even a refused
// peer's interest is recorded. A refusal skips both the messages and HandleRPC. Otherwise
// HandleRPC still runs at the end, even if every message was dropped, because the RPC may carry
// more than messages.
void PubSub::handleIncomingRPC(const RPCPtr& rpc) {
  if (tracer_) tracer_->RecvRPC(*rpc);
  const PeerId& from = rpc->from;
  for (const auto& sub : rpc->subscriptions) {
    std::string t(sub.GetTopicid());
    if (sub.GetSubscribe()) {
      PeerSubscribes(from, t);
    } else {
      PeerUnsubscribes(from, t);
    }
  }
  if (!rt_->AcceptFrom(from)) {
    Log().Infof("received message from router graylisted peer {}. Dropping RPC", from.ToString());
    return;
  }
  for (const auto& wire : rpc->publish) {
    bool wanted = false;
    // One topic of interest is enough to keep a message that names several.
    for (const auto& t : wire->topicIDs) {
      if (Interested(t)) {
        wanted = true;
        break;
      }
    }
    if (!wanted) {
      Log()
          .Limited(PeerKey("unsubscribed", from))
          .Warn("received message we didn't subscribe to. Dropping.");
      continue;
    }
    auto m = std::make_shared<Message>();
    m->wire = wire;
    m->ReceivedFrom = from;
    if (!rt_->AcceptMessage(*m)) continue;
    pushMsg(m);
  }
  rt_->HandleRPC(rpc);
}

// A repeated announcement returns before the limits and counts are touched. Both limits are tested
// before adding, so a peer holding kMaxPeerTopics - 1 topics gets one more and is then refused. An
// accepted topic raises the peer's count and `announced_` together, which PeerUnsubscribes relies
// on.
void PubSub::PeerSubscribes(const PeerId& p, const std::string& topic) {
  auto it = topics_.find(topic);
  if (it != topics_.end() && it->second.count(p)) return;
  auto& n = peerTopics_[p];
  if (topic.size() > kMaxTopicNameSize || n >= kMaxPeerTopics ||
      announced_ >= kMaxAnnouncedTopics) {
    if (n == 0) peerTopics_.erase(p);
    Log()
        .Limited(PeerKey("topics", p))
        .Debugf("not recording a subscription of {}: {} topics announced, {} in all", p.ToString(),
                n, announced_);
    return;
  }
  n++;
  announced_++;
  topics_[topic].insert(p);
  NotifyPeer(topic, p, true);
}

void PubSub::PeerUnsubscribes(const PeerId& p, const std::string& topic) {
  auto it = topics_.find(topic);
  // Only a subscription that was actually recorded is undone. A repeated or unknown unsubscribe,
  // or one for a topic refused by the limits, leaves the counts alone, so they cannot fall below
  // zero.
  if (it == topics_.end() || !it->second.erase(p)) return;
  // A topic nobody announces any more is forgotten, so that names do not pile up.
  if (it->second.empty()) topics_.erase(it);
  if (auto n = peerTopics_.find(p); n != peerTopics_.end() && --n->second == 0) {
    peerTopics_.erase(n);
  }
  announced_--;
  NotifyPeer(topic, p, false);
}

// Runs the checks in order and stops at the first failure, with blacklists, signature fields and
// self origin coming before the message id is computed. Only the presence of a signature is tested
// here, not whether it is valid.
void PubSub::pushMsg(const MessagePtr& msg) {
  const PeerId& src = msg->ReceivedFrom;
  const pb::Message& m = **msg;
  if (blacklist_.Contains(src)) {
    Log().Warnf("dropping message from blacklisted peer {}", src.ToString());
    Reject(*msg, RejectBlacklistedPeer);
    return;
  }
  if (auto author = msg->GetFrom(); author && blacklist_.Contains(*author)) {
    Log().Warnf("dropping message from blacklisted source {}", src.ToString());
    Reject(*msg, RejectBlacklistedSource);
    return;
  }
  // With verification on, the signing bit picks the rule. If it is set, a signature must be
  // present; if it is clear, a signature must be absent, and with no author identity the sequence
  // number, author and key must be absent too.
  if (mustVerify(signPolicy_)) {
    if (!mustSign(signPolicy_)) {
      if (m.signature) {
        Log().Debugf("dropping message with unexpected signature from {}", src.ToString());
        Reject(*msg, RejectUnexpectedSignature);
        return;
      }
      if (signID_.empty() && (m.seqno || m.from || m.key)) {
        Log().Debugf("dropping message with unexpected auth info from {}", src.ToString());
        Reject(*msg, RejectUnexpectedAuthInfo);
        return;
      }
    } else if (!m.signature) {
      Log().Debugf("dropping unsigned message from {}", src.ToString());
      Reject(*msg, RejectMissingSignature);
      return;
    }
  }
  auto from = m.GetFrom();
  const auto& self = signID_.bytes();
  // A message under our own id is accepted only when we handed it in ourselves, so copies echoed
  // by peers stop here. The four-iterator form also compares lengths, so an id that merely starts
  // with ours does not match.
  if (std::equal(from.begin(), from.end(), self.begin(), self.end()) && src != signID_) {
    Log().Debugf("dropping message claiming to be from self but forwarded from {}", src.ToString());
    Reject(*msg, RejectSelfOrigin);
    return;
  }
  std::string id = msgID_(m);
  if (seenMessage(id)) {
    // A repeat cost its sender and this node the whole message: worth a line when debugging
    // how a router's pushes and catch-ups overlap.
    if (Log().Enabled(common::Level::kDebug)) {
      auto seq = LiveSeq(m.GetSeqno());
      Log()
          .Limited(PeerKey("duplicate", src))
          .Debugf("duplicate message from {}: seq {}, {} bytes", src.ToString(), seq ? *seq : 0,
                  m.Size());
    }
    if (tracer_) tracer_->DuplicateMessage(*msg);
    return;
  }
  // On false the message is neither marked nor published here; SendValidated is the other route to
  // publishMessage, through a task posted to the loop.
  if (!val_->Push(src, msg)) return;
  // The earlier seenMessage test only looks. Publishing depends on markSeen's own answer, so a
  // copy whose id was recorded in between is not sent out again.
  if (markSeen(id)) publishMessage(msg);
}

void PubSub::publishMessage(const MessagePtr& msg) {
  if (tracer_) tracer_->DeliverMessage(*msg);
  for (const auto& t : (*msg)->topicIDs) {
    auto it = mySubs_.find(t);
    if (it == mySubs_.end()) continue;
    for (const auto& sub : it->second) {
      // TrySend never waits, so a full subscription loses this message instead of stalling the
      // loop. The router receives the message afterwards either way.
      if (!sub->ch_.TrySend(msg)) {
        Log().Infof("Can't deliver message to subscription for topic {}; subscriber too slow", t);
      }
    }
  }
  rt_->Publish(msg);
}

// --- announcements ---

namespace {
RPCPtr AnnounceRPC(const std::string& topic, bool sub) {
  auto rpc = std::make_shared<RPC>();
  pb::RPC::SubOpts opt;
  opt.subscribe = sub;
  opt.topicid = topic;
  rpc->subscriptions.push_back(std::move(opt));
  return rpc;
}
}  // namespace

// One RPC object is shared by all the peer queues, so it must not be changed once queued. A full
// queue gets its own delayed retry, which keeps one slow peer from holding up the announcement to
// the others.
void PubSub::announce(const std::string& topic, bool sub) {
  auto rpc = AnnounceRPC(topic, sub);
  for (const auto& [peer, q] : peers_) {
    if (q->TrySend(rpc)) {
      if (tracer_) tracer_->SendRPC(*rpc, peer);
    } else {
      Log()
          .Limited(PeerKey("announce", peer))
          .Infof("Can't send announce message to peer {}: queue full; scheduling retry",
                 peer.ToString());
      if (tracer_) tracer_->DropRPC(*rpc, peer);
      // Without a thread for the retry, the peer misses the announcement.
      (void)tasks_.Go([this, p = peer, topic, sub] { announceRetry(p, topic, sub); });
    }
  }
}

void PubSub::announceRetry(const PeerId& p, const std::string& topic, bool sub) {
  // The pause runs on a task of its own, outside the loop, and ends early with the engine.
  if (!sync::SleepFor(ctx_, AnnounceRetryDelay())) return;
  eval([this, p, topic, sub] {
    // Interest may have changed during the pause. If the node joined "t" and left it before the
    // retry ran, `sub` is true while Interested is false, and the outdated announcement is
    // dropped.
    if (Interested(topic) != sub) return;
    doAnnounceRetry(p, topic, sub);
  });
}

// Another full queue schedules another retry, so attempts continue until the RPC is queued, the
// peer leaves, the interest changes or the engine ends.
void PubSub::doAnnounceRetry(const PeerId& p, const std::string& topic, bool sub) {
  auto it = peers_.find(p);
  if (it == peers_.end()) return;
  auto rpc = AnnounceRPC(topic, sub);
  if (it->second->TrySend(rpc)) {
    if (tracer_) tracer_->SendRPC(*rpc, p);
  } else {
    Log()
        .Limited(PeerKey("announce", p))
        .Infof("Can't send announce message to peer {}: queue full; scheduling retry",
               p.ToString());
    if (tracer_) tracer_->DropRPC(*rpc, p);
    (void)tasks_.Go([this, p, topic, sub] { announceRetry(p, topic, sub); });
  }
}

// --- engine operations ---

std::vector<std::string> PubSub::GetTopics() {
  auto out = std::make_shared<std::vector<std::string>>();
  auto done = std::make_shared<sync::Chan<bool>>(1);
  if (!eval([this, out, done] {
        for (const auto& [t, subs] : mySubs_) out->push_back(t);
        done->TrySend(true);
      })) {
    return {};
  }
  done->Recv();
  return *out;
}

std::vector<PeerId> PubSub::ListPeers(const std::string& topic) {
  auto out = std::make_shared<std::vector<PeerId>>();
  auto done = std::make_shared<sync::Chan<bool>>(1);
  if (!eval([this, out, done, topic] {
        auto tp = topics_.find(topic);
        if (!topic.empty() && tp == topics_.end()) {
          done->TrySend(true);
          return;
        }
        for (const auto& [peer, q] : peers_) {
          // An empty topic selects every connected peer, and testing it first avoids using `tp`,
          // which may then be the end iterator. For a named topic, only peers that announced it
          // and also have an outbound queue are listed.
          if (topic.empty() || tp->second.count(peer)) out->push_back(peer);
        }
        done->TrySend(true);
      })) {
    return {};
  }
  done->Recv();
  return *out;
}

void PubSub::BlacklistPeer(const PeerId& p) {
  eval([this, p] { handleBlacklistPeer(p); });
}

// The options run in the caller, and the first failure returns before the loop is involved. The
// validator set itself changes only on the loop, which replies through `resp`.
Status PubSub::RegisterTopicValidator(const std::string& topic, std::any validator,
                                      const std::vector<ValidatorOpt>& opts) {
  AddValReq req;
  req.topic = topic;
  req.validate = std::move(validator);
  for (const auto& opt : opts) {
    if (auto st = opt(&req); !st) return st;
  }
  if (!eval([this, req] { val_->AddValidator(req); })) return Fail(ctx_.Err());
  return *req.resp->Recv();
}

Status PubSub::UnregisterTopicValidator(const std::string& topic) {
  RmValReq req;
  req.topic = topic;
  if (!eval([this, req] { val_->RemoveValidator(req); })) return Fail(ctx_.Err());
  return *req.resp->Recv();
}

// A candidate Topic is built up front, but the caller gets whichever one handleAddTopic answers
// with, which need not be this one.
Expected<std::shared_ptr<Topic>> PubSub::JoinOrReuse(const std::string& topic) {
  std::shared_ptr<Topic> t(new Topic(this, topic));
  auto resp = std::make_shared<sync::Chan<std::shared_ptr<Topic>>>(1);
  if (!eval([this, t, resp] { handleAddTopic(t, resp); })) return Fail(ctx_.Err());
  return *resp->Recv();
}

Expected<std::shared_ptr<Subscription>> PubSub::Subscribe(const std::string& topic) {
  auto t = JoinOrReuse(topic);
  if (!t) return Fail(t.error());
  return (*t)->Subscribe();
}

Expected<std::shared_ptr<Subscription>> PubSub::SubscribeByTopicDescriptor(
    const pb::TopicDescriptor& td) {
  // A missing auth or encryption section is treated like mode NONE; any other mode is refused
  // instead of being silently ignored.
  if (td.GetAuth() && td.GetAuth()->GetMode() != pb::AuthMode::NONE) {
    return Fail("auth mode not yet supported");
  }
  if (td.GetEnc() && td.GetEnc()->GetMode() != pb::EncMode::NONE) {
    return Fail("encryption mode not yet supported");
  }
  return Subscribe(std::string(td.GetName()));
}

Status PubSub::Publish(const std::string& topic, std::span<const uint8_t> data) {
  auto t = JoinOrReuse(topic);
  if (!t) return Fail(t.error());
  // The background context has no deadline and is not cancelled, so the caller cannot cut this
  // publish short through a context.
  return (*t)->Publish(sync::Context::Background(), data);
}

}  // namespace corvex::relay::network::pubsub
