// The mesh router's use of peer scores: each threshold, the penalty for grafting during a
// back-off, and opportunistic grafting. Peer scores come from the application term, which
// the tests set per peer, so each case shows one threshold at work.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "relay/network/pubsub/gossipsub_test_util.h"
#include "relay/network/pubsub/topic.h"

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

// The application's score of each peer, set by the test while the router runs.
class AppScores {
 public:
  void Set(const PeerId& p, double s) {
    std::lock_guard lock(mu_);
    scores_[p] = s;
  }
  double Get(const PeerId& p) {
    std::lock_guard lock(mu_);
    auto it = scores_.find(p);
    return it == scores_.end() ? 0 : it->second;
  }

 private:
  std::mutex mu_;
  std::map<PeerId, double> scores_;
};

constexpr PeerScoreThresholds kThresholds{.GossipThreshold = -10,
                                          .PublishThreshold = -20,
                                          .GraylistThreshold = -30,
                                          .AcceptPXThreshold = 10,
                                          .OpportunisticGraftThreshold = 1};

Option Scoring(const std::shared_ptr<AppScores>& app) {
  PeerScoreParams p;
  p.AppSpecificScore = [app](const PeerId& id) { return app->Get(id); };
  p.AppSpecificWeight = 1;
  p.DecayInterval = 1s;
  p.DecayToZero = 0.01;
  return WithPeerScore(std::move(p), kThresholds);
}

// A node that scores its peers by `app`.
struct ScoredNode : GsNode {
  explicit ScoredNode(std::shared_ptr<AppScores> a, GossipSubTiming t = FastTiming())
      : GsNode(t, {Scoring(a)}), app(std::move(a)) {}
  // Opens the probe's streams and waits until the scorer counts the peer (before that its
  // score reads 0, whatever the application says) and the node has taken the probe's hello
  // (else a test that lowers the score next may see the hello dropped for its own frame).
  void Open(MeshProbe& probe) {
    probe.Open(*this);
    const PeerId id = probe.host->id();
    EXPECT_TRUE(Eventually([&] { return router->peerScorer()->Snapshot(id); }))
        << "the scorer never learnt of the probe";
    EXPECT_TRUE(Eventually([&] {
      auto peers = ps->ListPeers(kRoom);
      return std::find(peers.begin(), peers.end(), id) != peers.end();
    })) << "the node never took the probe's hello";
  }
  std::shared_ptr<AppScores> app;
};

pb::RPC Publish(const PeerId& author, uint64_t seq, const std::string& data) {
  pb::RPC rpc;
  rpc.publish.push_back(testutil::Wire(author, seq, {kRoom}, data));
  return rpc;
}

bool HasIWant(const pb::RPC& r) { return r.control && !r.control->iwant.empty(); }

TEST(GossipSubScore, OptionChecksParametersAndRouter) {
  auto host = testutil::StartHost();
  auto [ctx, cancel] = sync::WithCancel(sync::Context());
  PeerScoreParams p;
  p.AppSpecificScore = [](const PeerId&) { return 0.0; };
  p.DecayInterval = 1s;
  p.DecayToZero = 0.01;
  PeerScoreThresholds upside_down = kThresholds;
  upside_down.GraylistThreshold = 0;
  EXPECT_FALSE(NewGossipSub(ctx, host.get(), {WithPeerScore(PeerScoreParams{}, kThresholds)}))
      << "parameters without a decay interval";
  EXPECT_FALSE(NewGossipSub(ctx, host.get(), {WithPeerScore(p, upside_down)}))
      << "thresholds out of order";
  auto flood = NewPubSub(ctx, host.get(), std::make_shared<testutil::FloodRouter>(),
                         {WithPeerScore(p, kThresholds)});
  ASSERT_FALSE(flood);
  EXPECT_EQ(flood.error().message(), "peer scoring requires a GossipSub router");
  cancel();
  host->Stop();

  GsNode plain;
  EXPECT_FALSE(plain.router->peerScorer()) << "no scorer unless asked for";
  EXPECT_FALSE(plain.router->promises());
}

TEST(GossipSubScore, GraylistedPeerIsNotHeard) {
  testutil::LogCapture log;
  auto app = std::make_shared<AppScores>();
  ScoredNode node(app);
  auto sub = node.ps->Subscribe(kRoom);
  ASSERT_TRUE(sub);
  MeshProbe probe;
  node.Open(probe);
  const PeerId me = probe.host->id();
  app->Set(me, -31);
  probe.Send(Publish(me, 1, "from a graylisted peer"));
  ASSERT_TRUE(Eventually([&] {
    return testutil::Logged(
        log, "received message from router graylisted peer " + me.ToString() + ". Dropping RPC");
  }));
  app->Set(me, -29);  // below the other thresholds, not below the graylist one
  probe.Send(Publish(me, 2, "heard again"));
  EXPECT_EQ(NextData(**sub), "heard again");
}

TEST(GossipSubScore, GossipFromPeersBelowGossipThresholdIsIgnoredAndPromisesAreKept) {
  testutil::LogCapture log;
  auto app = std::make_shared<AppScores>();
  ScoredNode node(app);
  auto sub = node.ps->Subscribe(kRoom);
  ASSERT_TRUE(sub);
  MeshProbe probe;
  node.Open(probe);
  const PeerId me = probe.host->id();
  app->Set(me, -11);
  probe.IHave({"ignored"});
  ASSERT_TRUE(Eventually([&] {
    return testutil::Logged(log, "IHAVE: ignoring peer " + me.ToString() +
                                     " with score below threshold [score = -11.000000]");
  }));
  app->Set(me, -9);
  probe.IHave({"asked"});
  auto iwant = probe.Until(HasIWant, [](const pb::RPC&) {});
  ASSERT_TRUE(iwant) << "no IWANT";
  EXPECT_EQ(iwant->control->iwant[0].messageIDs, std::vector<std::string>{"asked"})
      << "the IHAVE below the gossip threshold was answered";

  // "asked" never comes: one broken promise, charged by a heartbeat after 3 s.
  auto penalty = [&] {
    auto s = node.router->peerScorer()->Snapshot(me);
    return s ? s->BehaviourPenalty : -1;
  };
  EXPECT_TRUE(Eventually([&] { return penalty() > 0; })) << "the broken promise was not charged";
  EXPECT_EQ(penalty(), 1);
}

TEST(GossipSubScore, PublishingSkipsPeersBelowPublishThreshold) {
  auto app = std::make_shared<AppScores>();
  ScoredNode node(app);
  auto topic = node.ps->Join(kRoom);  // published to, not subscribed: a fanout topic
  ASSERT_TRUE(topic);
  MeshProbe low, ok;
  node.Open(low);
  node.Open(ok);
  app->Set(low.host->id(), -21);
  ASSERT_TRUE(Eventually([&] { return node.ps->ListPeers(kRoom).size() == 2; }));
  auto publish = [&](const std::string& data) {
    ASSERT_TRUE((*topic)->Publish(
        sync::Context(), std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())));
  };
  publish("first");
  EXPECT_TRUE(ok.Until([](const pb::RPC& r) { return Carries(r, "first"); }, [](auto&) {}));
  EXPECT_EQ(node.OnLoop([&] { return node.router->FanoutPeers(kRoom).count(low.host->id()); }), 0u);

  app->Set(low.host->id(), 0);
  // The heartbeat refills the fanout set with the peer now at the threshold.
  ASSERT_TRUE(Eventually([&] {
    return node.OnLoop([&] { return node.router->FanoutPeers(kRoom).count(low.host->id()); }) == 1u;
  }));
  publish("second");
  bool got_first = false;
  EXPECT_TRUE(low.Until([](const pb::RPC& r) { return Carries(r, "second"); },
                        [&](const pb::RPC& r) { got_first |= Carries(r, "first"); }));
  EXPECT_FALSE(got_first) << "published to a peer below the publish threshold";
}

TEST(GossipSubScore, PeerExchangeIsFollowedOnlyAboveAcceptPXThreshold) {
  testutil::LogCapture log;
  auto app = std::make_shared<AppScores>();
  ScoredNode node(app);
  auto sub = node.ps->Subscribe(kRoom);
  ASSERT_TRUE(sub);
  const PeerId offered = testutil::NewPeerId();
  struct Case {
    double score;
    std::string line;
  };
  MeshProbe low, high;
  const std::vector<std::pair<MeshProbe*, Case>> cases = {
      {&low, {5, "with insufficient score [score = 5.000000, topic = /chat/room]"}},
      {&high, {10, "connecting to " + offered.ToString()}},
  };
  for (const auto& entry : cases) {
    // Named, not a structured binding: the lambda below refers to them (clang 14).
    MeshProbe* probe = entry.first;
    const Case& c = entry.second;
    SCOPED_TRACE("score " + std::to_string(c.score));
    node.Open(*probe);
    app->Set(probe->host->id(), c.score);
    pb::RPC rpc;
    pb::ControlPrune pr;
    pr.topicID = kRoom;
    pr.backoff = 1;
    pb::PeerInfo pi;
    pi.peerID = offered.bytes();
    pr.peers.push_back(pi);
    rpc.control.emplace().prune.push_back(pr);
    probe->Send(rpc);
    EXPECT_TRUE(Eventually([&] { return testutil::Logged(log, c.line); })) << c.line;
  }
  EXPECT_FALSE(testutil::Logged(log, "PRUNE: ignoring PX from peer " + high.host->id().ToString()));
}

TEST(GossipSubScore, GraftDuringBackoffCostsMoreSoonAfterThePrune) {
  // The node's own back-off is 60 s, so a GRAFT counts as a flood when it comes within
  // 10 s of a PRUNE that asked for 60 s, not of one that asked for 30 s.
  struct Case {
    uint64_t backoff;
    double penalty;
  };
  for (const Case c : {Case{30, 1}, Case{60, 2}}) {
    SCOPED_TRACE("PRUNE back-off " + std::to_string(c.backoff) + " s");
    GossipSubTiming t = FastTiming();
    t.heartbeatInitialDelay = 1h;  // no heartbeat: nothing decays the penalty
    t.pruneBackoff = 60s;
    auto app = std::make_shared<AppScores>();
    ScoredNode node(app, t);
    auto sub = node.ps->Subscribe(kRoom);
    ASSERT_TRUE(sub);
    MeshProbe probe;
    node.Open(probe);
    pb::RPC rpc;
    pb::ControlPrune pr;
    pr.topicID = kRoom;
    pr.backoff = c.backoff;
    rpc.control.emplace().prune.push_back(pr);
    rpc.control->graft.push_back(pb::ControlGraft{.topicID = kRoom});
    // Handled in this order: the GRAFT first (no back-off yet: accepted), then the PRUNE.
    probe.Send(rpc);
    pb::RPC again;
    again.control.emplace().graft.push_back(pb::ControlGraft{.topicID = kRoom});
    probe.Send(again);
    auto answer = probe.Until(
        [](const pb::RPC& r) { return r.control && !r.control->prune.empty(); }, [](auto&) {});
    ASSERT_TRUE(answer) << "the GRAFT during the back-off was not answered with a PRUNE";
    auto s = node.router->peerScorer()->Snapshot(probe.host->id());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->BehaviourPenalty, c.penalty);
  }
}

TEST(GossipSubScore, LowMedianBringsInABetterPeer) {
  auto app = std::make_shared<AppScores>();
  ScoredNode node(app);
  auto sub = node.ps->Subscribe(kRoom);
  ASSERT_TRUE(sub);
  std::vector<std::unique_ptr<MeshProbe>> probes;
  for (int i = 0; i < 8; i++) {
    probes.push_back(std::make_unique<MeshProbe>());
    node.Open(*probes.back());
  }
  ASSERT_TRUE(Eventually([&] { return node.ps->ListPeers(kRoom).size() == probes.size(); }));
  ASSERT_TRUE(Eventually([&] { return node.Mesh().size() >= GossipSubDlo; }));
  std::optional<PeerId> outside;
  auto mesh = node.Mesh();
  for (const auto& p : probes) {
    if (mesh.count(p->host->id()) == 0) outside = p->host->id();
  }
  ASSERT_TRUE(outside) << "every probe is in the mesh";
  app->Set(*outside, 5);  // the mesh's median is 0, below the threshold of 1
  // Opportunistic grafting runs every 60th heartbeat (6 s here).
  EXPECT_TRUE(Eventually([&] { return node.Mesh().count(*outside) == 1; }));
}

}  // namespace
}  // namespace corvex::relay::network::pubsub
