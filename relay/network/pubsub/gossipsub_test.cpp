#include "relay/network/pubsub/gossipsub.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <mutex>

#include "relay/network/pubsub/gossipsub_test_util.h"

namespace corvex::relay::network::pubsub {
namespace {

using namespace std::chrono_literals;
using testutil::Carries;
using testutil::Eventually;
using testutil::FastTiming;
using testutil::GsNode;
using testutil::kRoom;
using testutil::MeshProbe;
using testutil::NextData;

pb::ControlMessage Prune(const std::string& topic, std::optional<uint64_t> backoff) {
  pb::ControlMessage c;
  pb::ControlPrune p;
  p.topicID = topic;
  p.backoff = backoff;
  c.prune.push_back(p);
  return c;
}

// n nodes, node i dialling every node after it, all subscribed to the room.
struct Net {
  explicit Net(size_t n) {
    for (size_t i = 0; i < n; i++) nodes.push_back(std::make_unique<GsNode>());
    for (size_t i = 0; i < n; i++) {
      for (size_t j = i + 1; j < n; j++) nodes[i]->ConnectTo(*nodes[j]);
    }
    for (auto& node : nodes) {
      auto s = node->ps->Subscribe(kRoom);
      EXPECT_TRUE(s) << s.error().message();
      subs.push_back(s ? *s : nullptr);
    }
    for (size_t i = 0; i < n; i++) {
      SCOPED_TRACE("node " + std::to_string(i) + " learning every subscription");
      EXPECT_TRUE(Eventually([&] { return nodes[i]->ps->ListPeers(kRoom).size() == n - 1; }));
    }
  }
  std::vector<std::unique_ptr<GsNode>> nodes;
  std::vector<std::shared_ptr<Subscription>> subs;
};

// A heartbeat that never comes during the test: the per-heartbeat counters stay put.
GossipSubTiming NoHeartbeat() {
  GossipSubTiming t = FastTiming();
  t.heartbeatInitialDelay = std::chrono::hours(1);
  return t;
}

// Hands the node a message authored by the probe, which the node routes and caches; its ID.
std::string Feed(MeshProbe& probe, GsNode& node, uint64_t seqno, const std::string& data) {
  auto wire = testutil::Wire(probe.host->id(), seqno, {kRoom}, data);
  pb::RPC rpc;
  rpc.publish.push_back(wire);
  probe.Send(rpc);
  std::string id = DefaultMsgIdFn(*wire);
  EXPECT_TRUE(Eventually([&] { return node.OnLoop([&] { return node.ps->seenMessage(id); }); }))
      << "the node never admitted " << data;
  return id;
}

TEST(GossipSub, IWantIsServedThreeTimesPerPeerAndMessage) {
  GsNode node(NoHeartbeat());
  auto sub = node.ps->Subscribe(kRoom);
  ASSERT_TRUE(sub);
  MeshProbe probe;
  probe.Open(node);
  std::string m = Feed(probe, node, 1, "m");
  std::string marker = Feed(probe, node, 2, "marker");
  for (int i = 0; i < 4; i++) probe.IWant(m);
  probe.IWant(marker);
  int copies = 0;
  auto end = probe.Until([](const pb::RPC& r) { return Carries(r, "marker"); },
                         [&](const pb::RPC& r) { copies += Carries(r, "m") ? 1 : 0; });
  ASSERT_TRUE(end) << "the IWANT for the marker was never answered";
  EXPECT_EQ(copies, GossipSubGossipRetransmission) << "the fourth IWANT must be ignored";
  // Another peer is still served.
  MeshProbe other;
  other.Open(node);
  other.IWant(m);
  EXPECT_TRUE(other.Until([](const pb::RPC& r) { return Carries(r, "m"); }, [](const pb::RPC&) {}));
}

TEST(GossipSub, IHaveWorkIsBoundedPerHeartbeat) {
  // Which IHAVE of a series is answered with an IWANT.
  struct Step {
    size_t ids;
    bool answered;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"5010 IDs are asked for as 5000, then nothing more", {{5010, true}, {1, false}}},
      {"the eleventh control RPC of a heartbeat is ignored",
       {{1, true},
        {1, true},
        {1, true},
        {1, true},
        {1, true},
        {1, true},
        {1, true},
        {1, true},
        {1, true},
        {1, true},
        {1, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GsNode node(NoHeartbeat());
    auto sub = node.ps->Subscribe(kRoom);
    ASSERT_TRUE(sub);
    MeshProbe probe;
    probe.Open(node);
    int n = 0;
    for (size_t step = 0; step < c.steps.size(); step++) {
      SCOPED_TRACE("IHAVE " + std::to_string(step + 1));
      std::vector<std::string> ids;
      for (size_t i = 0; i < c.steps[step].ids; i++) ids.push_back("unseen-" + std::to_string(n++));
      probe.IHave(ids);
      // An IWANT for a cached message marks the end of the answers to what came before;
      // it is a control RPC itself, so the marker is sent only after the last step.
      if (step + 1 < c.steps.size() && c.steps[step].answered) {
        auto r =
            probe.Until([](const pb::RPC& r) { return r.control && !r.control->iwant.empty(); },
                        [](const pb::RPC&) {});
        ASSERT_TRUE(r) << "no IWANT";
        EXPECT_EQ(r->control->iwant[0].messageIDs.size(),
                  std::min<size_t>(c.steps[step].ids, GossipSubMaxIHaveLength));
        EXPECT_FALSE(r->control->iwant[0].topicID.has_value());
      }
    }
    // Whether the last IHAVE was answered: a GRAFT from the probe, sent after it on the
    // same stream, puts the probe into the mesh; a message published after that reaches
    // the probe behind any IWANT the node sent before.
    pb::RPC g;
    g.control.emplace().graft.push_back(pb::ControlGraft{.topicID = std::string(kRoom)});
    probe.Send(g);
    ASSERT_TRUE(Eventually([&] { return node.Mesh().count(probe.host->id()) > 0; }));
    ASSERT_TRUE(node.ps->Publish(kRoom, std::vector<uint8_t>{'a', 'f', 't'}));
    bool answered = false;
    auto end =
        probe.Until([](const pb::RPC& r) { return Carries(r, "aft"); },
                    [&](const pb::RPC& r) { answered |= r.control && !r.control->iwant.empty(); });
    ASSERT_TRUE(end) << "the message published after the GRAFT never came";
    EXPECT_EQ(answered, c.steps.back().answered);
  }
}

TEST(GossipSub, TwelveNodesFormBoundedMeshesWithOutboundQuota) {
  Net net(12);
  auto& nodes = net.nodes;
  // Five heartbeats after everyone knows everyone.
  uint64_t start = nodes[0]->OnLoop([&] { return nodes[0]->router->heartbeatTicks(); });
  ASSERT_TRUE(Eventually([&] {
    return nodes[0]->OnLoop([&] { return nodes[0]->router->heartbeatTicks(); }) >= start + 5;
  }));
  for (size_t i = 0; i < nodes.size(); i++) {
    SCOPED_TRACE("node " + std::to_string(i));
    auto mesh = nodes[i]->Mesh();
    EXPECT_GE(mesh.size(), static_cast<size_t>(GossipSubDlo));
    EXPECT_LE(mesh.size(), static_cast<size_t>(GossipSubDhi));
    // Node i dialled the 11 - i nodes after it: the mesh holds Dout of them when it can.
    int outbound = nodes[i]->OnLoop([&] {
      int n = 0;
      for (const auto& p : mesh) n += nodes[i]->router->Outbound(p) ? 1 : 0;
      return n;
    });
    EXPECT_GE(outbound, std::min<int>(GossipSubDout, static_cast<int>(nodes.size() - 1 - i)));
    // Mesh links are symmetric once the GRAFTs have been answered.
    for (const auto& p : mesh) {
      auto other =
          std::find_if(nodes.begin(), nodes.end(), [&](const auto& n) { return n->id() == p; });
      ASSERT_NE(other, nodes.end());
      EXPECT_TRUE(Eventually([&] { return (*other)->Mesh().count(nodes[i]->id()) > 0; }))
          << "mesh link to " << p.ToString() << " not held by the other side";
    }
  }
  // Messages flow from any node to all others.
  ASSERT_TRUE(nodes[3]->ps->Publish(kRoom, std::vector<uint8_t>{'h', 'i'}));
  for (size_t i = 0; i < nodes.size(); i++) {
    if (i == 3) continue;
    SCOPED_TRACE("delivery at node " + std::to_string(i));
    EXPECT_EQ(NextData(*net.subs[i]), "hi");
  }
}

TEST(GossipSub, GossipRecoversMessagesAfterMeshLinksAreCut) {
  Net net(8);
  auto& nodes = net.nodes;
  GsNode& cut = *nodes[7];
  ASSERT_TRUE(Eventually([&] { return cut.Mesh().size() >= GossipSubDlo; }));
  // Every peer prunes the node and the node prunes every peer, with a long back-off on both
  // sides, so that no mesh link to it can form again during the test.
  for (size_t i = 0; i < 7; i++) {
    nodes[i]->Control(cut.id(), Prune(kRoom, 300));
    cut.Control(nodes[i]->id(), Prune(kRoom, 300));
  }
  for (size_t i = 0; i < 7; i++) {
    SCOPED_TRACE("node " + std::to_string(i) + " still meshed with the cut node");
    EXPECT_EQ(nodes[i]->Mesh().count(cut.id()), 0u);
  }
  ASSERT_TRUE(cut.Mesh().empty());
  ASSERT_TRUE(nodes[0]->ps->Publish(kRoom, std::vector<uint8_t>{'g'}));
  EXPECT_EQ(NextData(*net.subs[7]), "g") << "no IHAVE/IWANT recovery";
  EXPECT_TRUE(cut.Mesh().empty()) << "the message must have come through gossip";
}

TEST(GossipSub, ReceivedPruneBackoffOnlyGrowsAndSaturates) {
  GsNode a, b;
  a.ConnectTo(b);
  auto sa = a.ps->Subscribe(kRoom);
  auto sb = b.ps->Subscribe(kRoom);
  ASSERT_TRUE(sa && sb);
  ASSERT_TRUE(Eventually([&] { return a.Mesh().count(b.id()) > 0; }));
  auto left = [&] {
    auto e = a.OnLoop([&] { return a.router->Backoff(kRoom, b.id()); });
    EXPECT_TRUE(e.has_value());
    return e ? std::chrono::duration_cast<std::chrono::seconds>(*e - GossipSubRouter::Clock::now())
             : 0s;
  };
  const struct {
    std::optional<uint64_t> backoff;
    std::chrono::seconds min, max;
  } steps[] = {
      {std::nullopt, 0s, 1s},  // the router's own back-off (1 s in these tests)
      {300, 290s, 300s},
      {10, 290s, 300s},  // a shorter one does not shorten it
      {std::numeric_limits<uint64_t>::max(), kMaxPeerBackoff - 60s, kMaxPeerBackoff},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE("PRUNE with backoff " + (s.backoff ? std::to_string(*s.backoff) : "unset"));
    a.Control(b.id(), Prune(kRoom, s.backoff));
    auto l = left();
    EXPECT_GE(l, s.min);
    EXPECT_LE(l, s.max);
  }
  // The heartbeats, and the sweep of expired entries among them, go on after a huge one.
  uint64_t t0 = a.OnLoop([&] { return a.router->heartbeatTicks(); });
  EXPECT_TRUE(
      Eventually([&] { return a.OnLoop([&] { return a.router->heartbeatTicks(); }) > t0 + 16; }));
  EXPECT_EQ(a.Mesh().count(b.id()), 0u) << "a backed-off peer was grafted again";
}

TEST(GossipSub, BackoffEntryIsSweptOnlyAfterExpiryAndGrace) {
  GsNode a, b;
  a.ConnectTo(b);
  auto sa = a.ps->Subscribe(kRoom);
  auto sb = b.ps->Subscribe(kRoom);
  ASSERT_TRUE(sa && sb);
  ASSERT_TRUE(Eventually([&] { return a.Mesh().count(b.id()) > 0; }));
  auto pruned_at = std::chrono::steady_clock::now();
  a.Control(b.id(), Prune(kRoom, std::nullopt));
  ASSERT_TRUE(Eventually([&] {
    return !a.OnLoop([&] { return a.router->Backoff(kRoom, b.id()); }).has_value();
  })) << "the back-off entry was never swept";
  auto gone_after = std::chrono::steady_clock::now() - pruned_at;
  // 1 s back-off plus two 100 ms heartbeat intervals of grace.
  EXPECT_GE(gone_after, 1200ms);
  // Afterwards the peer may be grafted again by mesh maintenance.
  EXPECT_TRUE(Eventually([&] { return a.Mesh().count(b.id()) > 0; }));
}

TEST(GossipSub, GraftFromBackedOffPeerIsAnsweredByPrune) {
  GsNode a, b;
  a.ConnectTo(b);
  auto sa = a.ps->Subscribe(kRoom);
  auto sb = b.ps->Subscribe(kRoom);
  ASSERT_TRUE(sa && sb);
  ASSERT_TRUE(Eventually([&] { return b.Mesh().count(a.id()) > 0; }));
  // b learns of a back-off of 300 s from a; a GRAFT from a is then refused and answered.
  b.Control(a.id(), Prune(kRoom, 300));
  pb::ControlMessage graft;
  graft.graft.push_back(pb::ControlGraft{.topicID = std::string(kRoom)});
  b.Control(a.id(), graft);
  EXPECT_EQ(b.Mesh().count(a.id()), 0u);
  // The PRUNE answer reaches a, which drops b from its mesh with the back-off it carried.
  // a may not have grafted b yet when the answer comes, so its mesh may be empty before the
  // PRUNE is read: wait for the back-off itself.
  EXPECT_TRUE(Eventually([&] {
    return a.OnLoop([&] { return a.router->Backoff(kRoom, b.id()); }).has_value();
  })) << "a recorded no back-off from b's PRUNE";
  EXPECT_EQ(a.Mesh().count(b.id()), 0u);
}

TEST(GossipSub, FanoutServesPublisherAndExpires) {
  Net net(4);
  GsNode pub;
  for (auto& n : net.nodes) pub.ConnectTo(*n);
  for (auto& n : net.nodes) {
    ASSERT_TRUE(pub.Mesh().empty());
    ASSERT_TRUE(Eventually([&] {
      auto peers = pub.ps->ListPeers(kRoom);
      return std::find(peers.begin(), peers.end(), n->id()) != peers.end();
    }));
  }
  ASSERT_TRUE(pub.ps->Publish(kRoom, std::vector<uint8_t>{'f'}));
  for (size_t i = 0; i < net.subs.size(); i++) {
    SCOPED_TRACE("fanout delivery at node " + std::to_string(i));
    EXPECT_EQ(NextData(*net.subs[i]), "f");
  }
  // The router may learn of a subscription a moment after the engine lists it (the
  // flood publish still reached that peer); the next heartbeat fills the set up.
  EXPECT_TRUE(Eventually([&] {
    return pub.OnLoop([&] { return pub.router->FanoutPeers(kRoom); }).size() == 4u;
  })) << "the fanout set never held all four peers";
  // One second without a further publish drops the set at the next heartbeat.
  EXPECT_TRUE(Eventually(
      [&] { return pub.OnLoop([&] { return pub.router->FanoutPeers(kRoom); }).empty(); }));
}

TEST(GossipSub, GossipLargerThanAFrameArrivesInSeveralIHaves) {
  GossipSubTiming t = FastTiming();
  t.heartbeatInterval = 1s;  // three windows of gossip then span the whole feed
  GsNode node(t);
  auto sub = node.ps->Subscribe(kRoom);
  ASSERT_TRUE(sub);
  MeshProbe probe;
  probe.Open(node);
  // The probe stays out of the mesh (a long back-off), so it is a gossip peer.
  pb::RPC prune;
  prune.control.emplace().prune.push_back(
      pb::ControlPrune{.topicID = std::string(kRoom), .backoff = 300});
  probe.Send(prune);
  ASSERT_TRUE(Eventually([&] {
    return node.OnLoop([&] { return node.router->Backoff(kRoom, probe.host->id()).has_value(); });
  })) << "the PRUNE never took effect";

  // Authors of 1,000 bytes give IDs of 1,008: 1,100 of them are 1.1 MB of IHAVE.
  const size_t n = 1100;
  std::set<std::string> fed;
  for (size_t batch = 0; batch < 2; batch++) {
    pb::RPC rpc;
    for (size_t i = batch * n / 2; i < (batch + 1) * n / 2; i++) {
      auto m = std::make_shared<pb::Message>();
      m->from = pb::Bytes(1000, 'A');
      m->seqno = testutil::Seqno(i + 1);
      m->topicIDs = {kRoom};
      m->data = pb::Bytes{'g'};
      fed.insert(DefaultMsgIdFn(*m));
      rpc.publish.push_back(std::move(m));
    }
    probe.Send(rpc);
  }
  std::set<std::string> advertised;
  size_t frames = 0;
  auto all = probe.Until(
      [&](const pb::RPC& r) {
        if (!r.control || r.control->ihave.empty()) return false;
        frames++;
        for (const auto& ih : r.control->ihave) {
          EXPECT_EQ(ih.GetTopicID(), kRoom);
          advertised.insert(ih.messageIDs.begin(), ih.messageIDs.end());
        }
        return advertised.size() >= n;
      },
      [](const pb::RPC&) {});
  ASSERT_TRUE(all) << advertised.size() << " of " << n << " IDs advertised in " << frames
                   << " IHAVE frames";
  EXPECT_EQ(advertised, fed);
  EXPECT_GE(frames, 2u) << "1.1 MB of gossip cannot travel in one frame";
}

TEST(GossipSub, AMessageThatFilledAFrameIsForwarded) {
  GsNode node, b;
  b.ConnectTo(node);
  auto sn = node.ps->Subscribe(kRoom);
  auto sb = b.ps->Subscribe(kRoom);
  ASSERT_TRUE(sn && sb);
  ASSERT_TRUE(Eventually([&] { return node.Mesh().count(b.id()) > 0; }));
  MeshProbe probe;
  probe.Open(node);
  // One message in a frame of exactly the reader's limit: its key and three length bytes
  // leave 1,048,572 bytes for the message itself.
  auto m = testutil::Wire(probe.host->id(), 1, {kRoom}, "");
  // The empty data field takes 2 bytes; the full one takes 4 plus the data.
  size_t data = pb::kMaxMessageSize - 4 - (m->Size() - 2) - 4;
  m->data = pb::Bytes(data, 'M');
  ASSERT_EQ(m->Size(), pb::kMaxMessageSize - 4) << "fixture";
  pb::RPC rpc;
  rpc.publish.push_back(m);
  ASSERT_EQ(rpc.Size(), pb::kMaxMessageSize) << "fixture";
  probe.Send(rpc);
  EXPECT_EQ(NextData(**sn).size(), data) << "delivered at the node";
  EXPECT_EQ(NextData(**sb).size(), data) << "forwarded to the node's mesh peer";
}

// Records every trace event, in order.
class EventLog : public EventTracer {
 public:
  void Trace(const pb::TraceEvent& evt) override {
    std::lock_guard lock(mu_);
    events_.push_back(evt);
  }
  // The first event of `type` that `match` accepts, waiting for it up to 30 s.
  std::optional<pb::TraceEvent> WaitFor(pb::TraceEvent::Type type,
                                        std::function<bool(const pb::TraceEvent&)> match) {
    std::optional<pb::TraceEvent> found;
    Eventually([&] {
      std::lock_guard lock(mu_);
      for (const auto& e : events_) {
        if (e.GetType() == type && match(e)) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::vector<pb::TraceEvent> events_;
};

TEST(GossipSub, AnEventTracerSeesEachStepWithItsDetails) {
  using T = pb::TraceEvent::Type;
  auto log = std::make_shared<EventLog>();
  GsNode a(FastTiming(), {WithEventTracer(log)});
  GsNode b;
  const auto bytes = [](const PeerId& p) { return p.bytes(); };
  auto sa = a.ps->Subscribe(kRoom);
  ASSERT_TRUE(sa);
  auto join = log->WaitFor(T::JOIN, [](const auto& e) { return e.GetJoin() != nullptr; });
  ASSERT_TRUE(join) << "JOIN";
  EXPECT_EQ(join->GetJoin()->GetTopic(), kRoom);
  EXPECT_EQ(std::vector<uint8_t>(join->GetPeerID().begin(), join->GetPeerID().end()),
            bytes(a.id()));
  EXPECT_GT(join->GetTimestamp(), 0);

  b.ConnectTo(a);
  auto sb = b.ps->Subscribe(kRoom);
  ASSERT_TRUE(sb);
  auto is_b = [&](std::span<const uint8_t> id) {
    return std::vector<uint8_t>(id.begin(), id.end()) == bytes(b.id());
  };
  EXPECT_TRUE(log->WaitFor(T::ADD_PEER, [&](const auto& e) {
    return is_b(e.GetAddPeer()->GetPeerID()) && e.GetAddPeer()->GetProto() == GossipSubID_v11;
  })) << "ADD_PEER";
  EXPECT_TRUE(log->WaitFor(T::GRAFT, [&](const auto& e) {
    return is_b(e.GetGraft()->GetPeerID()) && e.GetGraft()->GetTopic() == kRoom;
  })) << "GRAFT";
  // a's record of the link says nothing of b's side: b may have joined after a's GRAFT came,
  // and then sends its message to a only once its own heartbeat has grafted a.
  ASSERT_TRUE(Eventually([&] { return b.Mesh().count(a.id()) > 0; })) << "b's mesh never held a";

  ASSERT_TRUE(b.ps->Publish(kRoom, std::vector<uint8_t>{'i', 'n'}));
  ASSERT_EQ(NextData(**sa), "in");
  auto recv = log->WaitFor(T::RECV_RPC, [&](const auto& e) {
    return is_b(e.GetRecvRPC()->GetReceivedFrom()) && e.GetRecvRPC()->GetMeta() &&
           !e.GetRecvRPC()->GetMeta()->messages.empty();
  });
  ASSERT_TRUE(recv) << "RECV_RPC with the message";
  const auto& mm = recv->GetRecvRPC()->GetMeta()->messages[0];
  EXPECT_EQ(mm.topics, std::vector<std::string>{kRoom});
  auto id = mm.messageID.value_or(pb::Bytes{});
  EXPECT_TRUE(log->WaitFor(T::DELIVER_MESSAGE, [&](const auto& e) {
    return e.GetDeliverMessage()->messageID == id;
  })) << "DELIVER_MESSAGE of the same ID";

  ASSERT_TRUE(a.ps->Publish(kRoom, std::vector<uint8_t>{'o', 'u', 't'}));
  ASSERT_EQ(NextData(**sa), "out");
  auto pub = log->WaitFor(T::PUBLISH_MESSAGE, [](const auto&) { return true; });
  ASSERT_TRUE(pub) << "PUBLISH_MESSAGE";
  auto out_id = pub->GetPublishMessage()->messageID.value_or(pb::Bytes{});
  EXPECT_TRUE(log->WaitFor(T::SEND_RPC, [&](const auto& e) {
    if (!is_b(e.GetSendRPC()->GetSendTo()) || !e.GetSendRPC()->GetMeta()) return false;
    for (const auto& m : e.GetSendRPC()->GetMeta()->messages) {
      if (m.messageID == out_id) return true;
    }
    return false;
  })) << "SEND_RPC of our message to b";

  ASSERT_TRUE(b.ps->Publish(kRoom, std::vector<uint8_t>{'x'}));  // b's mesh link still up
  ASSERT_EQ(NextData(**sa), "x");
  (*sb)->Cancel();  // b leaves: its PRUNE reaches a
  EXPECT_TRUE(log->WaitFor(T::PRUNE, [&](const auto& e) {
    return is_b(e.GetPrune()->GetPeerID()) && e.GetPrune()->GetTopic() == kRoom;
  })) << "PRUNE";
  b.host->Stop();
  EXPECT_TRUE(log->WaitFor(T::REMOVE_PEER, [&](const auto& e) {
    return is_b(e.GetRemovePeer()->GetPeerID());
  })) << "REMOVE_PEER";
  // Every record is a valid encoding of its schema.
  auto again = log->WaitFor(T::RECV_RPC, [](const auto&) { return true; });
  ASSERT_TRUE(again);
  pb::TraceEvent back;
  ASSERT_TRUE(back.Unmarshal(again->Marshal()));
  EXPECT_EQ(back.Marshal(), again->Marshal());
}

TEST(GossipSub, ConnectionTagWarningsWithTheNullManager) {
  testutil::LogCapture log;
  GsNode a, b;
  EXPECT_TRUE(testutil::Logged(log,
                               "connection manager does not support decaying tags, delivery "
                               "tags will not be applied"));
  a.ConnectTo(b);
  auto sa = a.ps->Subscribe(kRoom);
  auto sb = b.ps->Subscribe(kRoom);
  ASSERT_TRUE(sa && sb);
  ASSERT_TRUE(Eventually([&] { return b.Mesh().count(a.id()) > 0; }));
  ASSERT_TRUE(b.ps->Publish(kRoom, std::vector<uint8_t>{'t'}));
  EXPECT_EQ(NextData(**sa), "t");
  EXPECT_TRUE(Eventually([&] {
    return testutil::Logged(
        log,
        std::string("error bumping delivery tag: no decaying tag registered for topic ") + kRoom);
  }));
}

}  // namespace
}  // namespace corvex::relay::network::pubsub
