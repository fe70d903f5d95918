// A RevaDidRouter on a stand-in engine: the topics, topic peers and peer queues are plain
// fields, the clock is stepped by hand, and heartbeats are run by the test.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "relay/network/pubsub/pubsub_test_util.h"
#include "relay/network/pubsub/revadid.h"

namespace corvex::relay::network::pubsub::testutil {

class BenchRouter : public RevaDidRouter {
 public:
  BenchRouter(std::string owned, sync::TimePoint* clock)
      : RevaDidRouter(std::move(owned), [clock] { return *clock; }), clock_(clock) {}

  // Moves the clock on by `d` with a heartbeat every second, as a node that is not held up
  // sees it.
  void Pass(sync::Duration d) {
    while (d > sync::Duration::zero()) {
      auto step = std::min<sync::Duration>(d, std::chrono::seconds(1));
      *clock_ += step;
      d -= step;
      heartbeat();
    }
  }

  PeerId me = NewPeerId();
  std::set<std::string> topics;
  std::map<std::string, std::set<PeerId>> subscribed;
  std::map<PeerId, std::shared_ptr<PeerQueue>> queues;
  std::multiset<std::pair<PeerId, std::string>> protectedPeers;
  // What the engine does with a message the router held back and now takes; Publish when
  // unset.
  std::function<void(const MessagePtr&)> admitted;

  // A peer with an outbound queue of 32, subscribed to `topic` when one is given.
  PeerId AddQueuePeer(const std::string& topic = "") {
    auto p = NewPeerId();
    queues[p] = std::make_shared<PeerQueue>(kDefaultPeerOutboundQueueSize);
    if (!topic.empty()) subscribed[topic].insert(p);
    return p;
  }
  // Everything queued for the peer so far.
  std::vector<RPCPtr> Sent(const PeerId& p) {
    std::vector<RPCPtr> out;
    while (auto r = queues.at(p)->TryRecv()) out.push_back(*r);
    return out;
  }

  RPCPtr From(const PeerId& p, pb::ControlMessage ctl) {
    auto r = std::make_shared<RPC>();
    r->from = p;
    r->control = std::move(ctl);
    return r;
  }
  void Graft(const PeerId& p, const std::string& topic, int32_t dir) {
    pb::ControlMessage c;
    pb::ControlGraft g;
    g.topicID = topic;
    g.direction = dir;
    c.graft.push_back(g);
    HandleRPC(From(p, c));
  }
  void Prune(const PeerId& p, const std::string& topic, int32_t dir, uint64_t backoff = 0) {
    pb::ControlMessage c;
    pb::ControlPrune pr;
    pr.topicID = topic;
    pr.direction = dir;
    if (backoff) pr.backoff = backoff;
    c.prune.push_back(pr);
    HandleRPC(From(p, c));
  }
  void IHave(const PeerId& p, const std::string& topic, uint64_t seq) {
    pb::ControlMessage c;
    pb::ControlIHave ih;
    ih.topicID = topic;
    auto b = Seqno(seq);
    ih.messageIDs.emplace_back(b.begin(), b.end());
    c.ihave.push_back(ih);
    HandleRPC(From(p, c));
  }
  // A live message of `topic` with sequence number `seq`, handed over by `sender`, as the
  // engine hands it on: asked of AcceptMessage first, then published when taken.
  void Deliver(const PeerId& author, const PeerId& sender, const std::string& topic, uint64_t seq) {
    auto m = Msg(Wire(author, seq, {topic}, "s" + std::to_string(seq)), sender);
    if (AcceptMessage(*m)) Publish(m);
  }
  // Makes `p` the node's parent for `topic` the way a node gets one: `p` claims `seq`, a
  // heartbeat asks it, and its acceptance comes with the message of that number.
  void Adopt(const PeerId& p, const std::string& topic, uint64_t seq = 1) {
    IHave(p, topic, seq);
    heartbeat();
    Deliver(p, p, topic, seq);
    Graft(p, topic, pb::DirectionDownstream);
  }

 protected:
  const PeerId& self() const override { return me; }
  std::vector<std::string> joinedTopics() const override { return {topics.begin(), topics.end()}; }
  bool joined(const std::string& t) const override { return topics.count(t) > 0; }
  std::set<PeerId> topicPeers(const std::string& t) const override {
    auto it = subscribed.find(t);
    return it == subscribed.end() ? std::set<PeerId>{} : it->second;
  }
  std::shared_ptr<PeerQueue> outbound(const PeerId& p) const override {
    auto it = queues.find(p);
    return it == queues.end() ? nullptr : it->second;
  }
  size_t maxMessageSize() const override { return kDefaultMaxMessageSize; }
  void protect(const PeerId& p, const std::string& t) override { protectedPeers.insert({p, t}); }
  void unprotect(const PeerId& p, const std::string& t) override {
    auto it = protectedPeers.find({p, t});
    if (it != protectedPeers.end()) protectedPeers.erase(it);
  }
  void admit(const MessagePtr& m) override {
    if (admitted) {
      admitted(m);
    } else {
      Publish(m);
    }
  }

 private:
  sync::TimePoint* clock_;
};

}  // namespace corvex::relay::network::pubsub::testutil
