// A scoring mesh node among honest mesh nodes and two misbehaving bare peers, all real
// hosts on 127.0.0.1: the peers that misbehave lose their mesh places, the honest ones
// keep theirs.
#include <gtest/gtest.h>

#include "relay/network/pubsub/gossipsub_test_util.h"
#include "relay/network/pubsub/topic.h"

namespace corvex::relay::network::pubsub {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;
using testutil::FastTiming;
using testutil::GsNode;
using testutil::kRoom;
using testutil::MeshProbe;

// The weights for mesh deliveries, mesh failures and IP colocation stay at 0, which turns those
// terms off and lets validation accept their unset fields. What remains is time in the mesh, first
// deliveries, invalid messages and router penalties.
PeerScoreParams SimParams() {
  TopicScoreParams t;
  t.TopicWeight = 1;
  // Worth at most 0.1 * 10 = 1 point, so time in the mesh cannot make up for even one fresh
  // invalid message at -10.
  t.TimeInMeshWeight = 0.1;
  t.TimeInMeshQuantum = 1s;
  t.TimeInMeshCap = 10;
  t.FirstMessageDeliveriesWeight = 1;
  t.FirstMessageDeliveriesDecay = 0.9;
  t.FirstMessageDeliveriesCap = 50;
  // The count is squared: without decay two invalid messages cost 40 and three cost 90, so the
  // third takes the flooder below the graylist limit of -40.
  t.InvalidMessageDeliveriesWeight = -10;
  t.InvalidMessageDeliveriesDecay = 0.9;
  PeerScoreParams p;
  p.Topics[kRoom] = t;
  p.AppSpecificScore = [](const PeerId&) { return 0.0; };
  // Also squared, above a threshold of 1: a penalty counter of 5 gives -(4 * 4) = -16, which is
  // below the gossip limit of -10.
  p.BehaviourPenaltyWeight = -1;
  p.BehaviourPenaltyThreshold = 1;
  p.BehaviourPenaltyDecay = 0.9;
  p.DecayInterval = 1s;
  p.DecayToZero = 0.01;
  p.RetainScore = 60s;
  return p;
}

constexpr PeerScoreThresholds kThresholds{.GossipThreshold = -10,
                                          .PublishThreshold = -20,
                                          .GraylistThreshold = -40,
                                          .AcceptPXThreshold = 5,
                                          .OpportunisticGraftThreshold = 1};

bool HasPrune(const pb::RPC& rpc) {
  if (!rpc.control) return false;
  for (const auto& p : rpc.control->prune) {
    if (p.topicID == kRoom) return true;
  }
  return false;
}

// The probe's GRAFT is written by hand, which also lets the last step of the test send one after
// the peer has been pruned.
void Graft(MeshProbe& probe) {
  pb::RPC rpc;
  rpc.control.emplace().graft.push_back(pb::ControlGraft{.topicID = kRoom});
  probe.Send(rpc);
}

TEST(PeerScoreSim, FloodingAndPromiseBreakingPeersArePrunedHonestPeersStay) {
  // The scores as the background task reports them.
  auto inspected = std::make_shared<sync::Chan<std::unordered_map<PeerId, double>>>(1024);
  // The callback owns a share of the channel, so the channel lasts as long as the callback does.
  // Nothing reads it until late in the test; at one report every 200 ms its 1024 places cover
  // about 205 s.
  GsNode scored(FastTiming(), {WithPeerScore(SimParams(), kThresholds),
                               WithPeerScoreInspect(
                                   [inspected](const auto& m) { inspected->TrySend(m); }, 200ms)});
  ASSERT_TRUE(scored.router->peerScorer());
  ASSERT_TRUE(scored.ps->RegisterTopicValidator(
      kRoom, Validator([](const sync::Context&, const PeerId&, const Message& m) {
        // With start position 0, rfind matches at the front alone, so this refuses data that
        // begins with "spam" and accepts the rest.
        return testutil::DataOf(m).rfind("spam", 0) != 0;
      })));
  auto sub = scored.ps->Subscribe(kRoom);
  ASSERT_TRUE(sub) << sub.error().message();

  std::vector<std::unique_ptr<GsNode>> honest;
  for (int i = 0; i < 4; i++) {
    honest.push_back(std::make_unique<GsNode>());
    honest.back()->ConnectTo(scored);
    auto s = honest.back()->ps->Subscribe(kRoom);
    ASSERT_TRUE(s) << s.error().message();
  }
  MeshProbe flooder, breaker;
  flooder.Open(scored);
  breaker.Open(scored);
  Graft(flooder);
  Graft(breaker);

  auto mesh_has = [&](const PeerId& p) { return scored.Mesh().count(p) > 0; };
  auto score = [&](const PeerId& p) { return scored.router->peerScorer()->Score(p); };
  {
    // Joining has to be seen first. Otherwise a peer that had not yet been grafted would look like
    // one that had been pruned.
    SCOPED_TRACE("every peer joins the scored node's mesh");
    for (auto& h : honest) EXPECT_TRUE(Eventually([&] { return mesh_has(h->id()); }));
    EXPECT_TRUE(Eventually([&] { return mesh_has(flooder.host->id()); }));
    EXPECT_TRUE(Eventually([&] { return mesh_has(breaker.host->id()); }));
  }

  // The flooder sends messages the validator refuses; the breaker advertises messages it
  // never sends, and honest nodes publish real ones, for up to 30 s: until both are out of
  // the mesh, the flooder has been graylisted and the breaker's gossip is ignored. (Scores
  // decay back up once the node stops listening, so the lowest seen is what counts.)
  const PeerId fid = flooder.host->id(), bid = breaker.host->id();
  uint64_t seq = 0;
  const auto end = std::chrono::steady_clock::now() + 30s;
  bool both_out = false;
  double flooder_low = 0, breaker_low = 0;
  // The two lows keep the worst score seen, while both_out is the state at the last sample, so a
  // peer that got back into the mesh keeps the loop going.
  auto done = [&] {
    return both_out && flooder_low < kThresholds.GraylistThreshold &&
           breaker_low < kThresholds.GossipThreshold;
  };
  while (std::chrono::steady_clock::now() < end && !done()) {
    // A new number each round gives new spam, a new advertised ID and new honest data, so that no
    // round merely repeats an earlier message.
    seq++;
    pb::RPC spam;
    spam.publish.push_back(testutil::Wire(fid, seq, {kRoom}, "spam" + std::to_string(seq)));
    flooder.Send(spam);
    breaker.IHave({"never-sent-" + std::to_string(seq)});
    // Takes the honest nodes in turn: rounds 1, 2, 3 and 4 publish from nodes 1, 2, 3 and 0.
    auto& h = honest[seq % honest.size()];
    std::string data = "hello " + std::to_string(seq);
    (void)h->ps->Publish(kRoom,
                         std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    std::this_thread::sleep_for(200ms);
    // Sampled after the pause, which gives the node time to handle what was just sent.
    both_out = !mesh_has(fid) && !mesh_has(bid);
    flooder_low = std::min(flooder_low, score(fid));
    breaker_low = std::min(breaker_low, score(bid));
  }
  ASSERT_TRUE(both_out) << "still in the mesh after 30 s: flooder " << mesh_has(fid) << " (score "
                        << score(fid) << "), breaker " << mesh_has(bid) << " (score " << score(bid)
                        << ")";

  {
    SCOPED_TRACE("the misbehaving peers are below the thresholds and were sent a PRUNE");
    EXPECT_LT(flooder_low, kThresholds.GraylistThreshold);
    EXPECT_LT(breaker_low, kThresholds.GossipThreshold);
    auto snap = scored.router->peerScorer()->Snapshot(bid);
    ASSERT_TRUE(snap);
    // The snapshot holds the raw counter, not the weighted term. Up to the threshold of 1 it costs
    // nothing, so it has to be above that to have lowered the score.
    EXPECT_GT(snap->BehaviourPenalty, SimParams().BehaviourPenaltyThreshold)
        << "broken promises were charged";
    for (auto* probe : {&flooder, &breaker}) {
      SCOPED_TRACE(probe == &flooder ? "flooder" : "breaker");
      EXPECT_TRUE(probe->Until([](const pb::RPC& f) { return HasPrune(f); }, [](auto&) {}))
          << "no PRUNE came";
    }
  }
  {
    SCOPED_TRACE("the honest peers keep their places with scores of at least 0");
    auto mesh = scored.Mesh();
    for (size_t i = 0; i < honest.size(); i++) {
      SCOPED_TRACE("honest node " + std::to_string(i));
      EXPECT_EQ(mesh.count(honest[i]->id()), 1u);
      // Zero is enough, because the two reward terms fade or stop counting without ever going
      // negative.
      EXPECT_GE(score(honest[i]->id()), 0);
    }
  }
  {
    SCOPED_TRACE("the inspection callback reports the flooder's low score");
    bool reported = false;
    // A fresh 30 s limit of its own, not the one of the loop above. Reports come out oldest first,
    // so early ones, from before the flooder connected or misbehaved, are passed over.
    for (auto end = std::chrono::steady_clock::now() + 30s;
         !reported && std::chrono::steady_clock::now() < end;) {
      auto m = inspected->RecvFor(sync::Context(), 1s);
      if (!m) continue;
      auto it = m->find(fid);
      reported = it != m->end() && it->second < 0;
    }
    EXPECT_TRUE(reported);
  }
  {
    SCOPED_TRACE("a GRAFT from the flooder is refused for its score");
    Graft(flooder);
    // Several heartbeats pass without it coming back.
    const auto ticks = scored.OnLoop([&] { return scored.router->heartbeatTicks(); });
    EXPECT_TRUE(Eventually([&] {
      return scored.OnLoop([&] { return scored.router->heartbeatTicks(); }) >= ticks + 5;
    }));
    EXPECT_FALSE(mesh_has(fid));
  }
}

}  // namespace
}  // namespace corvex::relay::network::pubsub
