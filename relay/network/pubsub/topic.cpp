/*
 * Carries calls on topics, subscriptions and event handlers over to the engine's event loop. A
 * public method typically checks under the topic's lock that it is open, hands a task to eval, and
 * waits on a one-slot channel when it needs the outcome; the handle methods run inside such tasks,
 * which is why they use the engine's tables without a lock. Subscriptions and relays of a name
 * count together as interest: the first of either starts it and the last to go ends it. Peer
 * events travel the other way, through the topic into each handler's log.
 */
#include "relay/network/pubsub/topic.h"

#include "relay/network/pubsub/log.h"
#include "relay/network/pubsub/pubsub.h"

namespace corvex::relay::network::pubsub {

const Error ErrTopicClosed("this Topic is closed, try opening a new one");
const Error ErrSubscriptionCancelled("subscription cancelled");

// --- joining ---

Expected<std::shared_ptr<Topic>> PubSub::Join(const std::string& topic) {
  std::shared_ptr<Topic> t(new Topic(this, topic));
  // One slot lets the loop leave its answer with TrySend without waiting for this thread.
  auto resp = std::make_shared<sync::Chan<std::shared_ptr<Topic>>>(1);
  if (!eval([this, t, resp] { handleAddTopic(t, resp); })) return Fail(ctx_.Err());
  auto got = *resp->Recv();
  if (got != t) return Fail("topic already exists");
  return t;
}

void PubSub::handleAddTopic(const std::shared_ptr<Topic>& t,
                            const std::shared_ptr<sync::Chan<std::shared_ptr<Topic>>>& resp) {
  // emplace keeps an existing entry, so a second Join of a name is answered with the earlier
  // Topic, and the caller recognises its failure by the differing pointer.
  auto [it, inserted] = myTopics_.emplace(t->topic_, t);
  resp->TrySend(it->second);
}

// --- interest ---

void PubSub::StartInterest(const std::string& topic) {
  if (disc_) disc_->Advertise(topic);
  announce(topic, true);
  rt_->Join(topic);
}

void PubSub::EndInterest(const std::string& topic) {
  if (disc_) disc_->StopAdvertise(topic);
  announce(topic, false);
  rt_->Leave(topic);
}

// --- subscriptions ---

Expected<std::shared_ptr<Subscription>> Topic::Subscribe() {
  // Held until the loop has answered, so no Close can slip in between the check of closed_ and the
  // registration.
  std::shared_lock lock(mux_);
  if (closed_) return Fail(ErrTopicClosed);
  std::shared_ptr<Subscription> sub(new Subscription(topic_, p_));
  if (p_->disc_) p_->disc_->Discover(topic_);
  auto done = std::make_shared<sync::Chan<bool>>(1);
  if (!p_->eval([p = p_, sub, done] {
        p->handleAddSubscription(sub);
        done->TrySend(true);
      })) {
    return Fail(p_->ctx_.Err());
  }
  done->Recv();
  return sub;
}

void PubSub::handleAddSubscription(const std::shared_ptr<Subscription>& sub) {
  const auto& t = sub->topic_;
  // Has to be tested before the insertion below, which creates the topic's entry and would hide
  // that this is the first subscription.
  if (!mySubs_.count(t) && !myRelays_.count(t)) StartInterest(t);
  mySubs_[t].insert(sub);
}

void Subscription::Cancel() {
  // The loop finds the subscription by identity in its set; `me` is only compared, never
  // read, since a subscription already removed may be gone by the time the task runs.
  p_->eval([p = p_, topic = topic_, me = this] {
    auto it = p->mySubs_.find(topic);
    if (it == p->mySubs_.end()) return;
    for (const auto& sub : it->second) {
      if (sub.get() == me) {
        p->handleRemoveSubscription(sub);
        return;
      }
    }
  });
}

void PubSub::handleRemoveSubscription(const std::shared_ptr<Subscription>& sub) {
  auto it = mySubs_.find(sub->topic_);
  if (it == mySubs_.end() || !it->second.count(sub)) return;
  // Cancel passes a reference to the set's own element, which the erase below destroys; the copy
  // keeps the subscription alive to the end of this function.
  auto keep = sub;
  // Set before the close, because Next reads err_ without a lock as soon as it finds the channel
  // closed.
  keep->err_ = ErrSubscriptionCancelled;
  keep->ch_.Close();
  it->second.erase(keep);
  if (it->second.empty()) {
    // Interest is judged by whether the key exists, so an empty set must not stay behind.
    mySubs_.erase(it);
    if (!myRelays_.count(keep->topic_)) EndInterest(keep->topic_);
  }
}

Expected<MessagePtr> Subscription::Next(const sync::Context& ctx) {
  auto m = ch_.Recv(ctx);
  if (m) return *m;
  // An empty Recv means either a closed queue or an ended context; the closed queue is checked
  // first, so cancellation wins when both hold.
  if (ch_.Closed()) return Fail(err_);
  return Fail(ctx.Err());
}

// --- publishing ---

PubOpt WithReadiness(RouterReady ready) {
  return [ready](PublishOptions* o) -> Status {
    o->ready = ready;
    return {};
  };
}

Status Topic::Publish(const sync::Context& ctx, std::span<const uint8_t> data,
                      const std::vector<PubOpt>& opts) {
  return Publish(ctx, pb::Bytes(data.begin(), data.end()), opts);
}

Status Topic::Publish(const sync::Context& ctx, pb::Bytes&& data, const std::vector<PubOpt>& opts) {
  PublishOptions o;
  for (const auto& opt : opts) {
    if (auto st = opt(&o); !st) return st;
  }
  // Waited for before the topic's lock is taken, so that a Close is not held up by it.
  if (o.ready && p_->disc_ && !p_->disc_->Bootstrap(ctx, topic_, o.ready)) {
    return Fail(ctx.Done() ? ctx.Err() : p_->ctx_.Err());
  }
  std::shared_lock lock(mux_);
  if (closed_) return Fail(ErrTopicClosed);
  auto wire = std::make_shared<pb::Message>();
  wire->data = std::move(data);
  wire->topicIDs = {topic_};
  if (!p_->signID_.empty()) {
    wire->from = p_->signID_.bytes();
    wire->seqno = p_->nextSeqno();
  }
  if (p_->signKey_) {
    wire->from = p_->signID_.bytes();
    // Signing comes last because the signature has to cover the data, topic, author and sequence
    // number set above.
    if (auto st = signMessage(p_->signID_, *p_->signKey_, wire.get()); !st) {
      return Fail(st.error());
    }
  }
  auto m = std::make_shared<Message>();
  m->wire = std::move(wire);
  m->ReceivedFrom = p_->host_->id();
  if (!p_->eval([p = p_, m] {
        // Traced in the same task and ahead of pushMsg, so the publish event precedes whatever the
        // push sets off.
        if (p->tracer_) p->tracer_->PublishMessage(*m);
        p->pushMsg(m);
      })) {
    return Fail(p_->ctx_.Err());
  }
  return {};
}

// --- closing ---

Status Topic::Close() {
  std::unique_lock lock(mux_);
  if (closed_) return {};
  auto resp = std::make_shared<sync::Chan<Status>>(1);
  auto self = shared_from_this();
  if (!p_->eval([p = p_, self, resp] { p->handleRemoveTopic(self, resp); })) {
    return Fail(p_->ctx_.Err());
  }
  auto st = *resp->Recv();
  // A refused close leaves the topic open and usable, and the caller may try again once the
  // outstanding users are gone.
  if (st) closed_ = true;
  return st;
}

void PubSub::handleRemoveTopic(const std::shared_ptr<Topic>& t,
                               const std::shared_ptr<sync::Chan<Status>>& resp) {
  auto it = myTopics_.find(t->topic_);
  if (it == myTopics_.end()) {
    resp->TrySend(Status{});
    return;
  }
  bool handlers;
  {
    std::shared_lock lock(it->second->evtHandlerMux_);
    handlers = !it->second->evtHandlers_.empty();
  }
  if (!handlers && !mySubs_.count(t->topic_) && !myRelays_.count(t->topic_)) {
    myTopics_.erase(it);
    resp->TrySend(Status{});
    return;
  }
  resp->TrySend(Fail("cannot close topic: outstanding event handlers or subscriptions"));
}

// --- relays ---

Expected<RelayCancelFunc> Topic::Relay() {
  std::shared_lock lock(mux_);
  if (closed_) return Fail(ErrTopicClosed);
  if (p_->disc_) p_->disc_->Discover(topic_);
  auto done = std::make_shared<sync::Chan<bool>>(1);
  if (!p_->eval([p = p_, t = topic_, done] {
        p->handleAddRelay(t);
        done->TrySend(true);
      })) {
    return Fail(p_->ctx_.Err());
  }
  done->Recv();
  // Shared by all copies of the returned function, so that together they withdraw one registration
  // at most.
  auto used = std::make_shared<std::atomic<bool>>(false);
  return RelayCancelFunc([p = p_, t = topic_, used] {
    if (used->exchange(true)) return;
    // If the loop did not take the task, nothing was withdrawn, so the flag is put back.
    if (!p->eval([p, t] { p->handleRemoveRelay(t); })) used->store(false);
  });
}

void PubSub::handleAddRelay(const std::string& topic) {
  // A new topic's count starts at 0. Two relays bring it to 2 but start interest once, at 1; on
  // removal, 2 to 1 changes nothing else, and 1 to 0 erases the entry.
  int& n = myRelays_[topic];
  n++;
  if (n == 1 && !mySubs_.count(topic)) StartInterest(topic);
}

void PubSub::handleRemoveRelay(const std::string& topic) {
  auto it = myRelays_.find(topic);
  if (it == myRelays_.end() || it->second == 0) return;
  if (--it->second > 0) return;
  myRelays_.erase(it);
  if (!mySubs_.count(topic)) EndInterest(topic);
}

// --- peers of a topic ---

std::vector<PeerId> Topic::ListPeers() {
  std::shared_lock lock(mux_);
  if (closed_) return {};
  return p_->ListPeers(topic_);
}

void PubSub::NotifyPeer(const std::string& topic, const PeerId& p, bool join) {
  auto it = myTopics_.find(topic);
  if (it == myTopics_.end()) return;
  it->second->sendNotification({join ? EventType::PeerJoin : EventType::PeerLeave, p});
}

void Topic::sendNotification(const PeerEvent& evt) {
  std::shared_lock lock(evtHandlerMux_);
  for (const auto& h : evtHandlers_) h->sendNotification(evt);
}

// Keeps at most one unread event per peer: a repeat of the same type is ignored, and the opposite
// type erases the entry. The wake-up already sent for an erased entry stays in the channel, so a
// reader can wake to an empty log.
void TopicEventHandler::sendNotification(const PeerEvent& evt) {
  std::lock_guard lock(evtLogMx_);
  auto it = evtLog_.find(evt.Peer);
  if (it == evtLog_.end()) {
    evtLog_[evt.Peer] = evt.Type;
    evtLogCh_.TrySend(true);
  } else if (it->second != evt.Type) {
    evtLog_.erase(it);
  }
}

Expected<std::shared_ptr<TopicEventHandler>> Topic::EventHandler() {
  std::shared_lock lock(mux_);
  if (closed_) return Fail(ErrTopicClosed);
  std::shared_ptr<TopicEventHandler> h(new TopicEventHandler(shared_from_this()));
  auto done = std::make_shared<sync::Chan<bool>>(1);
  auto self = shared_from_this();
  // Copying the present peers and registering the handler happen in one loop task, so a change
  // handled by another task is either in the copy or arrives as a notification.
  if (!p_->eval([p = p_, self, h, done] {
        auto tp = p->topics_.find(self->topic_);
        if (tp != p->topics_.end()) {
          std::lock_guard log_lock(h->evtLogMx_);
          // No wake-up is needed for these, as NextPeerEvent looks into the log before it waits.
          for (const auto& peer : tp->second) h->evtLog_[peer] = EventType::PeerJoin;
        }
        {
          std::unique_lock w(self->evtHandlerMux_);
          self->evtHandlers_.insert(h);
        }
        done->TrySend(true);
      })) {
    return Fail(p_->ctx_.Err());
  }
  done->Recv();
  return h;
}

Expected<PeerEvent> TopicEventHandler::NextPeerEvent(const sync::Context& ctx) {
  while (true) {
    {
      std::lock_guard lock(evtLogMx_);
      if (!evtLog_.empty()) {
        // Events come out in the order of peer IDs, not of arrival.
        auto it = evtLog_.begin();
        PeerEvent evt{it->second, it->first};
        evtLog_.erase(it);
        // The channel holds a single wake-up for any number of entries, so a reader that leaves
        // some behind passes it on to the next.
        if (!evtLog_.empty()) evtLogCh_.TrySend(true);
        return evt;
      }
    }
    if (!evtLogCh_.Recv(ctx)) return Fail(ctx.Err());
  }
}

void TopicEventHandler::Cancel() {
  // Holding the topic here also keeps its mutex alive until the lock below is released. If the
  // topic is gone, so is its set of handlers.
  auto t = topic_.lock();
  if (!t) return;
  std::unique_lock w(t->evtHandlerMux_);
  // Searched by raw pointer, since the set is keyed by shared_ptr and only `this` is at hand.
  // Events already logged stay readable afterwards, and a waiting NextPeerEvent is not woken.
  for (auto it = t->evtHandlers_.begin(); it != t->evtHandlers_.end(); ++it) {
    if (it->get() == this) {
      t->evtHandlers_.erase(it);
      return;
    }
  }
}

}  // namespace corvex::relay::network::pubsub
