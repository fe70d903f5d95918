/*
 * Checks peer scoring by driving a PeerScore through its trace calls and comparing scores and
 * counters with values worked out by hand. The Scorer fixture owns a stepped clock, an address map
 * and the PeerScore that reads both through callbacks. Tests add peers, graft them, pass messages
 * through validation and a verdict, then call refreshScores, refreshIPs or gcDeliveryRecords
 * themselves. Time moves only when a test advances the clock, and counters decay once per
 * refreshScores call, so the order of these steps decides every expected number.
 */
#include "relay/network/pubsub/score.h"

#include <gtest/gtest.h>

#include <map>

#include "relay/network/pubsub/pubsub_test_util.h"

namespace corvex::relay::network::pubsub {
namespace {

using namespace std::chrono_literals;
using testutil::Msg;
using testutil::NewPeerId;
using testutil::Wire;

constexpr char kTopic[] = "t";

// A clock the test steps by hand.
struct FakeClock {
  // Starts 1000 hours past the epoch, so the first reading differs from a default-constructed
  // TimePoint.
  sync::TimePoint t = sync::TimePoint{} + 1000h;
  // The returned function holds a pointer to this clock, so the clock must stay at its address for
  // as long as the scorer uses it.
  NowFunction fn() {
    return [this] { return t; };
  }
  void Advance(sync::Duration d) { t += d; }
};

// Round numbers, so that every expected score below can be worked out by hand.
TopicScoreParams TopicParams() {
  TopicScoreParams t;
  // Multiplies the sum of the topic's terms, which is why the expected scores below end in * 0.5.
  t.TopicWeight = 0.5;
  t.TimeInMeshWeight = 0.01;
  t.TimeInMeshQuantum = 1s;
  t.TimeInMeshCap = 100;
  t.FirstMessageDeliveriesWeight = 1;
  t.FirstMessageDeliveriesDecay = 0.5;
  t.FirstMessageDeliveriesCap = 10;
  t.MeshMessageDeliveriesWeight = -1;
  t.MeshMessageDeliveriesDecay = 0.5;
  t.MeshMessageDeliveriesCap = 20;
  // Deliveries short of 4 are squared: a count of 0.75 gives a deficit of 3.25 and a penalty of
  // 10.5625 before the topic weight.
  t.MeshMessageDeliveriesThreshold = 4;
  t.MeshMessageDeliveriesWindow = 2s;
  // The deficit costs nothing until the peer has been in the mesh this long, so the tests pick
  // times such as 3.5 s and 5.5 s on either side of it.
  t.MeshMessageDeliveriesActivation = 5s;
  t.MeshFailurePenaltyWeight = -2;
  t.MeshFailurePenaltyDecay = 0.5;
  t.InvalidMessageDeliveriesWeight = -3;
  t.InvalidMessageDeliveriesDecay = 0.5;
  return t;
}

PeerScoreParams Params() {
  PeerScoreParams p;
  p.Topics[kTopic] = TopicParams();
  // Validation rejects a null function, so a constant zero stands here and leaves the other terms
  // unchanged.
  p.AppSpecificScore = [](const PeerId&) { return 0.0; };
  p.AppSpecificWeight = 1;
  p.IPColocationFactorWeight = -1;
  p.IPColocationFactorThreshold = 1;
  p.BehaviourPenaltyWeight = -1;
  // Only the excess over 2 is squared: a penalty of 5 costs (5 - 2)² = 9, and one of 2 or less
  // costs nothing.
  p.BehaviourPenaltyThreshold = 2;
  p.BehaviourPenaltyDecay = 0.5;
  p.DecayInterval = 1s;
  // With a decay of 0.5, a counter of 3 survives eight halvings (3/256, about 0.0117) and becomes
  // zero at the ninth (3/512, about 0.0059).
  p.DecayToZero = 0.01;
  p.RetainScore = 10s;
  return p;
}

// A scorer on a stepped clock, with connection addresses the test sets per peer.
struct Scorer {
  // Both callbacks capture addresses inside this object, so a Scorer must not be copied or moved
  // once built.
  explicit Scorer(PeerScoreParams params = Params()) : ps(std::move(params), clock.fn()) {
    // Indexing the map gives a peer without configured addresses an empty list, so it takes no
    // part in colocation.
    ps.Start(DefaultMsgIdFn, [this](const PeerId& p) { return addrs[p]; });
  }
  PeerId Peer(std::vector<std::string> conn_addrs = {}) {
    PeerId p = NewPeerId();
    // The addresses go in before AddPeer, because the colocation test reads scores straight after
    // adding peers, with no refreshIPs between.
    for (const auto& a : conn_addrs) addrs[p].push_back(*libp2p::Multiaddr::Parse(a));
    ps.AddPeer(p, "/meshsub/1.1.0");
    return p;
  }
  // A fresh message on the topic, as handed over by `from`.
  MessagePtr NewMsg(const PeerId& from, const std::string& topic = kTopic) {
    // The new sequence number makes each call a distinct message. The author is a separate
    // identity that is never added as a peer, so credit and blame can only land on `from`.
    return Msg(Wire(author, ++seq, {topic}, "m" + std::to_string(seq)), from);
  }
  // Reuses the wire message, so the scorer sees the same message ID from a different sender.
  MessagePtr Copy(const MessagePtr& m, const PeerId& from) { return Msg(m->wire, from); }
  void FirstDelivery(const PeerId& from, int n = 1) {
    for (int i = 0; i < n; i++) {
      auto m = NewMsg(from);
      // Validation comes first to open the delivery record; a delivery for a record that already
      // has a verdict is only logged, as the out-of-order test shows.
      ps.ValidateMessage(*m);
      ps.DeliverMessage(*m);
    }
  }
  TopicScoreSnapshot Topic(const PeerId& p) {
    auto s = ps.Snapshot(p);
    EXPECT_TRUE(s) << "no counters for the peer";
    // The peer's snapshot is a copy, so indexing a topic it lacks yields zeroed counters without
    // touching the scorer. A missing peer fails the expectation but lets the test go on.
    return s ? s->Topics[kTopic] : TopicScoreSnapshot{};
  }

  // Declared before ps because its initialiser calls clock.fn(); members are built in declaration
  // order and destroyed in reverse.
  FakeClock clock;
  std::map<PeerId, std::vector<libp2p::Multiaddr>> addrs;
  PeerScore ps;
  PeerId author = NewPeerId();
  uint64_t seq = 0;
};

TEST(ScoreParams, ValidationNamesTheBadParameter) {
  // The unedited parameters must pass, otherwise a rejection below could not be blamed on the
  // case's own edit.
  ASSERT_TRUE(Params().validate());
  struct Case {
    const char* name;
    std::function<void(PeerScoreParams&)> edit;
    const char* error;  // empty: accepted
  };
  // Wraps an edit of the topic's parameters as an edit of the whole set, so both kinds fit in one
  // table.
  auto topic = [](std::function<void(TopicScoreParams&)> f) {
    return [f](PeerScoreParams& p) { f(p.Topics[kTopic]); };
  };
  const std::vector<Case> cases = {
      {"zero decay interval", [](auto& p) { p.DecayInterval = 0s; }, "DecayInterval"},
      {"decay to zero of 1", [](auto& p) { p.DecayToZero = 1; }, "DecayToZero"},
      {"no app score", [](auto& p) { p.AppSpecificScore = nullptr; }, "AppSpecificScore"},
      {"negative cap", [](auto& p) { p.TopicScoreCap = -1; }, "TopicScoreCap"},
      {"positive colocation weight", [](auto& p) { p.IPColocationFactorWeight = 1; },
       "IPColocationFactorWeight"},
      {"colocation threshold 0", [](auto& p) { p.IPColocationFactorThreshold = 0; },
       "IPColocationFactorThreshold"},
      {"threshold 0 without the term",
       [](auto& p) {
         // Threshold 0 is rejected while the term has a weight, but accepted here because weight 0
         // turns the term off.
         p.IPColocationFactorWeight = 0;
         p.IPColocationFactorThreshold = 0;
       },
       ""},
      {"behaviour decay 1", [](auto& p) { p.BehaviourPenaltyDecay = 1; }, "BehaviourPenaltyDecay"},
      {"negative retain", [](auto& p) { p.RetainScore = -1s; }, "RetainScore"},
      {"zero quantum, P1 off", topic([](auto& t) {
         // The quantum is checked even with the weight at 0, unlike the invalid-message decay
         // further down.
         t.TimeInMeshWeight = 0;
         t.TimeInMeshQuantum = 0s;
       }),
       "TimeInMeshQuantum"},
      {"negative topic weight", topic([](auto& t) { t.TopicWeight = -1; }), "TopicWeight"},
      {"rewarding mesh deficit", topic([](auto& t) { t.MeshMessageDeliveriesWeight = 1; }),
       "MeshMessageDeliveriesWeight"},
      {"threshold above cap", topic([](auto& t) { t.MeshMessageDeliveriesThreshold = 30; }),
       "MeshMessageDeliveriesThreshold"},
      {"NaN first weight", topic([](auto& t) { t.FirstMessageDeliveriesWeight = NAN; }),
       "FirstMessageDeliveriesWeight"},
      {"first decay 0", topic([](auto& t) { t.FirstMessageDeliveriesDecay = 0; }),
       "FirstMessageDeliveriesDecay"},
      {"invalid decay unused when weight 0", topic([](auto& t) {
         // A decay of 7 is out of range, yet weight 0 disables the term and its decay goes
         // unchecked.
         t.InvalidMessageDeliveriesWeight = 0;
         t.InvalidMessageDeliveriesDecay = 7;
       }),
       ""},
      {"positive invalid weight", topic([](auto& t) { t.InvalidMessageDeliveriesWeight = 1; }),
       "InvalidMessageDeliveriesWeight"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so edits do not add up.
    PeerScoreParams p = Params();
    c.edit(p);
    auto st = p.validate();
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      // Looks for the parameter's name anywhere in the message, which leaves the rest of the
      // wording free to change.
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    }
  }
}

TEST(ScoreParams, ThresholdsMustBeOrdered) {
  struct Case {
    PeerScoreThresholds t;
    bool ok;
  };
  // The first three values must run downwards from zero: gossip, publish, graylist. The last two
  // may be zero but not negative, so all zeros pass.
  const std::vector<Case> cases = {
      {{-10, -20, -30, 5, 1}, true},   {{0, 0, 0, 0, 0}, true},
      {{1, 0, 0, 0, 0}, false},        // gossip above 0
      {{-10, -5, -30, 0, 0}, false},   // publish above gossip
      {{-10, -20, -15, 0, 0}, false},  // graylist above publish
      {{-10, -20, -30, -1, 0}, false}, {{-10, -20, -30, 0, -1}, false},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE("case " + std::to_string(i));
    EXPECT_EQ(static_cast<bool>(cases[i].t.validate()), cases[i].ok);
  }
}

TEST(PeerScore, TopicTermsFollowAScriptedMeshPeer) {
  Scorer s;
  const PeerId a = s.Peer();
  EXPECT_EQ(s.ps.Score(NewPeerId()), 0) << "an unknown peer";
  // Grafting comes before the deliveries, so each one counts both as a first delivery and as a
  // mesh delivery.
  s.ps.Graft(a, kTopic);
  s.FirstDelivery(a, 3);  // first 3, mesh 3

  {
    SCOPED_TRACE("3.5 s in the mesh, one decay: first 1.5, mesh 1.5, P3 not yet active");
    // Half a second past a whole quantum shows that the time is rounded down: 3 quanta count,
    // while TimeInMesh keeps the full 3.5 s.
    s.clock.Advance(3500ms);
    s.ps.refreshScores();
    // (3 whole quanta × 0.01 + 1.5 × 1) × 0.5
    EXPECT_DOUBLE_EQ(s.ps.Score(a), (0.03 + 1.5) * 0.5);
    EXPECT_EQ(s.Topic(a).TimeInMesh, 3500ms);
  }
  {
    SCOPED_TRACE("5.5 s: P3 active with deficit 4 - 0.75");
    // Mesh time is now 5.5 s, giving 5 quanta, and the second halving takes both counters from 1.5
    // to 0.75. The score is (0.05 + 0.75 - 10.5625) × 0.5 = -4.88125.
    s.clock.Advance(2s);
    s.ps.refreshScores();
    const double deficit = 4 - 0.75;
    EXPECT_DOUBLE_EQ(s.ps.Score(a), (0.05 + 0.75 - deficit * deficit) * 0.5);
  }
  {
    SCOPED_TRACE("pruned: the deficit becomes the sticky P3b and P3 stops");
    // Leaving the mesh also ends the time-in-mesh credit, so only the first deliveries (0.75) and
    // the failure (10.5625 × -2) remain: -20.375 × 0.5 = -10.1875.
    s.ps.Prune(a, kTopic);
    const double failure = (4 - 0.75) * (4 - 0.75);
    EXPECT_DOUBLE_EQ(s.ps.Score(a), (0.75 + failure * -2) * 0.5);
    EXPECT_EQ(s.Topic(a).TimeInMesh, 0s);
  }
  {
    SCOPED_TRACE("two invalid messages: P4 = 2² × -3");
    // No refresh runs here, so the earlier terms stand and the count is exactly 2. The total is
    // (-20.375 - 12) × 0.5 = -16.1875.
    for (int i = 0; i < 2; i++) {
      auto m = s.NewMsg(a);
      s.ps.ValidateMessage(*m);
      s.ps.RejectMessage(*m, RejectValidationFailed);
    }
    const double failure = (4 - 0.75) * (4 - 0.75);
    EXPECT_DOUBLE_EQ(s.ps.Score(a), (0.75 + failure * -2 + 4 * -3) * 0.5);
    EXPECT_EQ(s.Topic(a).InvalidMessageDeliveries, 2);
  }
}

TEST(PeerScore, CapsAppScoreAndBehaviourPenalty) {
  auto params = Params();
  params.TopicScoreCap = 0.5;
  // Created before the scorer because the app score function captures it; it is therefore added by
  // hand instead of through Peer().
  PeerId special = NewPeerId();
  params.AppSpecificScore = [special](const PeerId& p) { return p == special ? 2.0 : 0.0; };
  params.AppSpecificWeight = 0.5;
  params.Topics[kTopic].TimeInMeshCap = 2;
  Scorer s(params);
  s.ps.AddPeer(special, "/meshsub/1.1.0");
  // The peer is not in the mesh, so 30 deliveries touch only the first-delivery counter and no
  // time or deficit term blurs the result.
  s.FirstDelivery(special, 30);
  EXPECT_EQ(s.Topic(special).FirstMessageDeliveries, 10) << "capped at 10";
  // The topic part (10 × 0.5) is held at the cap; P5 comes on top of it.
  EXPECT_DOUBLE_EQ(s.ps.Score(special), 0.5 + 2 * 0.5);

  const PeerId m = s.Peer();
  s.ps.Graft(m, kTopic);
  // Also short of the 5 s activation, so the missing mesh deliveries do not cost anything yet.
  s.clock.Advance(4s);  // 4 quanta, but at most 2 count
  s.ps.refreshScores();
  EXPECT_DOUBLE_EQ(s.ps.Score(m), 2 * 0.01 * 0.5);

  const PeerId b = s.Peer();
  s.ps.AddPenalty(b, 5);
  // No decay has run since the penalty was added, so the full 5 counts.
  EXPECT_DOUBLE_EQ(s.ps.Score(b), -9) << "(5 - 2)²";
  s.ps.refreshScores();
  EXPECT_DOUBLE_EQ(s.ps.Score(b), -0.25) << "decayed to 2.5";
  s.ps.refreshScores();
  EXPECT_DOUBLE_EQ(s.ps.Score(b), 0) << "1.25 is below the threshold";
  s.ps.AddPenalty(NewPeerId(), 5);  // unknown: nothing to charge
}

TEST(PeerScore, DecayDropsSmallCountersToZeroAndSparesDepartedPeers) {
  Scorer s;
  const PeerId a = s.Peer();
  const PeerId gone = s.Peer();
  // The excess is 3 - 2 = 1, so the score is negative; the invalid message below lowers it
  // further. A positive score would have made RemovePeer forget the peer.
  s.ps.AddPenalty(gone, 3);  // score -1: kept after departure
  auto m = s.NewMsg(gone);
  s.ps.ValidateMessage(*m);
  s.ps.RejectMessage(*m, RejectValidationFailed);
  s.ps.RemovePeer(gone);
  s.FirstDelivery(a, 3);
  // The clock stands still during these refreshes, so RetainScore cannot expire and the departed
  // peer's record stays available.
  for (int i = 0; i < 8; i++) s.ps.refreshScores();
  EXPECT_DOUBLE_EQ(s.Topic(a).FirstMessageDeliveries, 3.0 / 256);
  s.ps.refreshScores();
  EXPECT_EQ(s.Topic(a).FirstMessageDeliveries, 0) << "3/512 is below DecayToZero";
  auto g = s.ps.Snapshot(gone);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->BehaviourPenalty, 3) << "a departed peer's counters do not decay";
  EXPECT_EQ(g->Topics[kTopic].InvalidMessageDeliveries, 1);
}

TEST(PeerScore, RetentionKeepsABadRecordAcrossReconnects) {
  Scorer s;
  const PeerId bad = s.Peer();
  s.ps.Graft(bad, kTopic);
  s.clock.Advance(6s);
  // Refreshing before the delivery switches the deficit term on and keeps the delivery count at a
  // whole 1. The score is then (0.06 + 1 - 9) × 0.5 = -3.97.
  s.ps.refreshScores();     // active, mesh deliveries 0
  s.FirstDelivery(bad, 1);  // first 1, mesh 1: deficit 3
  EXPECT_LT(s.ps.Score(bad), 0);
  // Leaving while in the mesh with a deficit is treated like a prune: 4 - 1 = 3, squared and
  // stored as the failure penalty.
  s.ps.RemovePeer(bad);

  // Half of RetainScore, so the record is still there when the peer returns. The refresh must
  // neither drop nor decay it.
  s.clock.Advance(5s);
  s.ps.refreshScores();
  s.ps.AddPeer(bad, "/meshsub/1.1.0");
  {
    SCOPED_TRACE("back within RetainScore: first deliveries gone, deficit 3² charged as P3b");
    auto t = s.Topic(bad);
    EXPECT_EQ(t.FirstMessageDeliveries, 0);
    EXPECT_EQ(t.MeshMessageDeliveries, 1);
    EXPECT_DOUBLE_EQ(s.ps.Score(bad), 9 * -2 * 0.5);
  }

  const PeerId good = s.Peer();
  // Two first deliveries score 2 × 0.5 = 1, which is positive, so leaving wipes the record and the
  // peer cannot keep credit across a reconnect.
  s.FirstDelivery(good, 2);
  ASSERT_GT(s.ps.Score(good), 0);
  s.ps.RemovePeer(good);
  EXPECT_FALSE(s.ps.Snapshot(good)) << "a peer leaving with a positive score is forgotten";
  s.ps.AddPeer(good, "/meshsub/1.1.0");
  EXPECT_EQ(s.ps.Score(good), 0);

  const PeerId expiring = s.Peer();
  // The score of -9 is what gets this peer retained at all.
  s.ps.AddPenalty(expiring, 5);
  s.ps.RemovePeer(expiring);
  s.clock.Advance(10s);
  s.ps.refreshScores();
  EXPECT_TRUE(s.ps.Snapshot(expiring)) << "exactly RetainScore later it is still kept";
  // One millisecond past the limit separates "kept up to and including RetainScore" from "kept
  // until just before it".
  s.clock.Advance(1ms);
  s.ps.refreshScores();
  EXPECT_FALSE(s.ps.Snapshot(expiring)) << "dropped after RetainScore";
  EXPECT_EQ(s.ps.Score(expiring), 0);
}

TEST(PeerScore, ColocationCountsPeersPerIPAndPerIPv6Prefix) {
  Scorer s;
  const PeerId a = s.Peer({"/ip4/10.1.2.3/tcp/4001"});
  const PeerId b = s.Peer({"/ip4/10.1.2.3/tcp/4002"});
  // The loopback address is shared with loop1 and loop2 below, so counting it would push c below
  // -4.
  const PeerId c = s.Peer({"/ip4/10.1.2.3/tcp/4003", "/ip4/127.0.0.1/tcp/1"});
  const PeerId d = s.Peer({"/ip4/10.9.9.9/tcp/1"});
  const PeerId e = s.Peer({"/ip6/2001:db8::1/tcp/1"});
  const PeerId f = s.Peer({"/ip6/2001:db8::2/tcp/1"});
  // The fourth group differs from that of e and f, which puts this address in another /64.
  const PeerId g = s.Peer({"/ip6/2001:db8:0:1::1/tcp/1"});
  const PeerId loop1 = s.Peer({"/ip4/127.0.0.1/tcp/1"});
  const PeerId loop2 = s.Peer({"/ip4/127.0.0.1/tcp/2"});

  EXPECT_DOUBLE_EQ(s.ps.Score(a), -4) << "3 peers on one IP, threshold 1: (3-1)²";
  EXPECT_DOUBLE_EQ(s.ps.Score(c), -4) << "loopback does not count";
  EXPECT_EQ(s.ps.Score(d), 0);
  EXPECT_DOUBLE_EQ(s.ps.Score(e), -1) << "two addresses in one /64";
  EXPECT_DOUBLE_EQ(s.ps.Score(f), -1);
  EXPECT_EQ(s.ps.Score(g), 0) << "another /64";
  EXPECT_EQ(s.ps.Score(loop1) + s.ps.Score(loop2), 0);

  // e moves to d's address; the next IP refresh follows it.
  s.addrs[e] = {*libp2p::Multiaddr::Parse("/ip4/10.9.9.9/tcp/2")};
  // Changing the map alone does not move e. The refresh must both add e to the new address and
  // take it off its old prefix, which d and f check in turn.
  s.ps.refreshIPs();
  EXPECT_DOUBLE_EQ(s.ps.Score(d), -1);
  EXPECT_EQ(s.ps.Score(f), 0) << "alone in its /64 now";

  // b leaves with a non-positive score: retained, yet still counted on its IP until dropped.
  s.ps.RemovePeer(b);
  EXPECT_DOUBLE_EQ(s.ps.Score(a), -4);
  // Past the 10 s of RetainScore, so the refresh drops b. Two peers remain on the address: (2 -
  // 1)² = 1.
  s.clock.Advance(11s);
  s.ps.refreshScores();
  EXPECT_DOUBLE_EQ(s.ps.Score(a), -1) << "b's entry is gone with its stats";

  auto params = Params();
  params.IPColocationFactorWhitelist = {"10.1.2.3"};
  Scorer w(params);
  const PeerId w1 = w.Peer({"/ip4/10.1.2.3/tcp/1"});
  // Without the whitelist, three peers on this address would score -4 each, as above.
  w.Peer({"/ip4/10.1.2.3/tcp/2"});
  w.Peer({"/ip4/10.1.2.3/tcp/3"});
  EXPECT_EQ(w.ps.Score(w1), 0) << "whitelisted";
}

TEST(PeerScore, IPsOfConnectionAddresses) {
  struct Case {
    std::vector<std::string> addrs;
    std::vector<std::string> ips;
  };
  // An IPv6 address yields itself and its /64 prefix, while a v4-mapped one yields only the IPv4
  // address. Loopback and DNS addresses yield nothing, and repeated addresses are merged.
  const std::vector<Case> cases = {
      {{"/ip4/192.0.2.7/tcp/1"}, {"192.0.2.7"}},
      {{"/ip4/127.8.0.1/tcp/1", "/ip6/::1/tcp/1"}, {}},
      {{"/ip6/2001:db8:1:2:3:4:5:6/tcp/1"}, {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::"}},
      {{"/ip6/::ffff:192.0.2.9/tcp/1"}, {"192.0.2.9"}},
      {{"/dns4/example.org/tcp/1"}, {}},
      {{"/ip4/192.0.2.7/tcp/1", "/ip4/192.0.2.7/tcp/2"}, {"192.0.2.7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addrs.empty() ? "" : c.addrs[0]);
    std::vector<libp2p::Multiaddr> as;
    for (const auto& a : c.addrs) as.push_back(*libp2p::Multiaddr::Parse(a));
    // Compares whole vectors, so order counts too: the full IPv6 address comes before its prefix.
    EXPECT_EQ(IPsOfAddrs(as), c.ips);
  }
}

TEST(PeerScore, DeliveryRecordsShareTheVerdictAmongSenders) {
  Scorer s;
  std::vector<PeerId> p;
  for (int i = 0; i < 6; i++) {
    p.push_back(s.Peer());
    // Everyone joins the mesh, since otherwise duplicates could not raise the mesh counters. No
    // refresh runs in this test, so counts stay whole and carry over from block to block.
    s.ps.Graft(p.back(), kTopic);
  }

  {
    SCOPED_TRACE("valid: copies seen during validation count as mesh deliveries");
    auto m = s.NewMsg(p[0]);
    s.ps.ValidateMessage(*m);
    // The verdict is still open, so the sender is only noted here and gets its credit with
    // DeliverMessage.
    s.ps.DuplicateMessage(*s.Copy(m, p[1]));
    s.ps.DuplicateMessage(*s.Copy(m, p[1]));  // the same sender again: nothing more
    s.ps.DeliverMessage(*m);
    EXPECT_EQ(s.Topic(p[0]).FirstMessageDeliveries, 1);
    EXPECT_EQ(s.Topic(p[0]).MeshMessageDeliveries, 1);
    EXPECT_EQ(s.Topic(p[1]).FirstMessageDeliveries, 0);
    EXPECT_EQ(s.Topic(p[1]).MeshMessageDeliveries, 1);
    s.clock.Advance(2s);
    s.ps.DuplicateMessage(*s.Copy(m, p[2]));  // at the end of the window: counts
    s.clock.Advance(1ms);
    s.ps.DuplicateMessage(*s.Copy(m, p[3]));  // after it: does not
    EXPECT_EQ(s.Topic(p[2]).MeshMessageDeliveries, 1);
    EXPECT_EQ(s.Topic(p[3]).MeshMessageDeliveries, 0);
  }
  {
    SCOPED_TRACE("validation failed: every sender is charged, later ones too");
    auto m = s.NewMsg(p[0]);
    s.ps.ValidateMessage(*m);
    s.ps.DuplicateMessage(*s.Copy(m, p[4]));
    s.ps.RejectMessage(*m, RejectValidationFailed);
    EXPECT_EQ(s.Topic(p[0]).InvalidMessageDeliveries, 1);
    EXPECT_EQ(s.Topic(p[4]).InvalidMessageDeliveries, 1);
    // This copy arrives after the verdict, and the stored result charges its sender at once.
    s.ps.DuplicateMessage(*s.Copy(m, p[5]));
    EXPECT_EQ(s.Topic(p[5]).InvalidMessageDeliveries, 1) << "a resent invalid message";

    SCOPED_TRACE("the record lives 120 s: afterwards a copy is news again");
    s.clock.Advance(121s);
    // Expired records go away through this call; with the record gone, the old verdict no longer
    // charges p[3].
    s.ps.gcDeliveryRecords();
    s.ps.DuplicateMessage(*s.Copy(m, p[3]));
    EXPECT_EQ(s.Topic(p[3]).InvalidMessageDeliveries, 0);
  }
  {
    SCOPED_TRACE("ignored and throttled: nobody is counted");
    for (const char* reason : {RejectValidationIgnored, RejectValidationThrottled}) {
      auto m = s.NewMsg(p[1]);
      s.ps.ValidateMessage(*m);
      // Covers the three roles: p[1] sends first, p[2] during validation and p[3] after the
      // verdict.
      s.ps.DuplicateMessage(*s.Copy(m, p[2]));
      s.ps.RejectMessage(*m, reason);
      s.ps.DuplicateMessage(*s.Copy(m, p[3]));
    }
    EXPECT_EQ(s.Topic(p[1]).InvalidMessageDeliveries, 0);
    EXPECT_EQ(s.Topic(p[2]).InvalidMessageDeliveries, 0);
    // This 1 is left from the first block, so the ignored messages added nothing.
    EXPECT_EQ(s.Topic(p[2]).MeshMessageDeliveries, 1);
  }
  {
    SCOPED_TRACE("a bad copy charges its sender only; a queue overflow charges nobody");
    auto m = s.NewMsg(p[2]);
    // Rejected without a ValidateMessage call: the sender is charged straight away and no verdict
    // is stored for the message ID.
    s.ps.RejectMessage(*m, RejectInvalidSignature);
    s.ps.RejectMessage(*s.Copy(m, p[1]), RejectValidationQueueFull);
    s.ps.RejectMessage(*s.Copy(m, p[1]), RejectBlacklistedPeer);
    EXPECT_EQ(s.Topic(p[2]).InvalidMessageDeliveries, 1);
    EXPECT_EQ(s.Topic(p[1]).InvalidMessageDeliveries, 0);
    auto good = s.Copy(m, p[1]);
    s.ps.ValidateMessage(*good);
    s.ps.DeliverMessage(*good);
    EXPECT_EQ(s.Topic(p[1]).FirstMessageDeliveries, 1) << "a valid copy is still news";
  }
  {
    SCOPED_TRACE("a message on an unscored topic counts nowhere");
    auto m = s.NewMsg(p[0], "other");
    s.ps.ValidateMessage(*m);
    s.ps.DeliverMessage(*m);
    // Reads the snapshot directly and uses count, because indexing would create the very entry
    // that must be absent.
    auto snap = s.ps.Snapshot(p[0]);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->Topics.count("other"), 0u);
  }
}

TEST(PeerScore, OutOfOrderTracesAreReportedAndChangeNothingElse) {
  testutil::LogCapture log;
  Scorer s;
  const PeerId a = s.Peer();
  auto m = s.NewMsg(a);
  s.ps.ValidateMessage(*m);
  s.ps.DeliverMessage(*m);
  // Gives the message a known age for the log texts. The first verdict stands, so the late calls
  // are logged and p's counters stay put.
  s.clock.Advance(1500ms);
  s.ps.DeliverMessage(*m);
  s.ps.RejectMessage(*m, RejectValidationFailed);
  EXPECT_TRUE(testutil::Logged(log, "unexpected delivery trace: message from " + a.ToString() +
                                        " was first seen 1.5s ago and has delivery status 1"));
  EXPECT_TRUE(testutil::Logged(log, "unexpected rejection trace: message from " + a.ToString() +
                                        " was first seen 1.5s ago and has delivery status 1"));
  EXPECT_EQ(s.Topic(a).InvalidMessageDeliveries, 0);
}

TEST(PeerScore, InspectionSeesEveryPeer) {
  Scorer s;
  const PeerId a = s.Peer();
  s.ps.AddPenalty(a, 4);
  std::unordered_map<PeerId, double> scores;
  std::unordered_map<PeerId, PeerScoreSnapshot> snaps;
  s.ps.SetInspect([&](const auto& m) { scores = m; }, 1s);
  s.ps.SetInspectEx([&](const auto& m) { snaps = m; }, 1s);
  // Called by hand, so the result does not depend on the 1 s period. Both inspectors are served by
  // the one call, with a score of -(4 - 2)² = -4.
  s.ps.inspectScores();
  EXPECT_DOUBLE_EQ(scores[a], -4);
  EXPECT_EQ(snaps[a].BehaviourPenalty, 4);
  EXPECT_DOUBLE_EQ(snaps[a].Score, -4);
}

}  // namespace
}  // namespace corvex::relay::network::pubsub
