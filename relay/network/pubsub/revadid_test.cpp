#include "relay/network/pubsub/revadid.h"

#include <gtest/gtest.h>

#include "relay/network/pubsub/pb/frame_test_util.h"
#include "relay/network/pubsub/revadid_test_util.h"

namespace corvex::relay::network::pubsub {
namespace {

using namespace std::chrono_literals;
using testutil::BenchRouter;

const std::string kOwned = "0xowned";
const std::string kLive = "0xother";

std::vector<uint64_t> PublishedSeqs(const std::vector<RPCPtr>& rpcs) {
  std::vector<uint64_t> out;
  for (const auto& r : rpcs)
    for (const auto& m : r->publish) out.push_back(*LiveSeq(m->GetSeqno()));
  return out;
}
std::vector<pb::ControlGraft> Grafts(const std::vector<RPCPtr>& rpcs) {
  std::vector<pb::ControlGraft> out;
  for (const auto& r : rpcs)
    if (r->control) out.insert(out.end(), r->control->graft.begin(), r->control->graft.end());
  return out;
}
std::vector<pb::ControlPrune> Prunes(const std::vector<RPCPtr>& rpcs) {
  std::vector<pb::ControlPrune> out;
  for (const auto& r : rpcs)
    if (r->control) out.insert(out.end(), r->control->prune.begin(), r->control->prune.end());
  return out;
}
size_t IHaves(const std::vector<RPCPtr>& rpcs) {
  size_t n = 0;
  for (const auto& r : rpcs)
    if (r->control) n += r->control->ihave.size();
  return n;
}

struct RevaDidTables : ::testing::Test {
  sync::TimePoint clock = std::chrono::steady_clock::now();
  BenchRouter r{kOwned, &clock};
  void SetUp() override { r.topics = {kOwned, kLive}; }
  // Makes `p` this node's parent for kLive: asked for `seq`, accepted with it.
  void AdoptParent(const PeerId& p, uint64_t seq = 1) {
    r.Adopt(p, kLive, seq);
    ASSERT_EQ(r.parent(kLive), p) << "adopting a parent";
    (void)r.Sent(p);
  }
};

TEST_F(RevaDidTables, OwnerTakesFourChildrenWithTheirCatchUpSets) {
  for (uint64_t s = 1; s <= 40; s++) r.Deliver(r.me, r.me, kOwned, s);
  auto a = r.AddQueuePeer(), b = r.AddQueuePeer(), c = r.AddQueuePeer(), d = r.AddQueuePeer(),
       e = r.AddQueuePeer();
  // Nobody else's message belongs in the owner's own topic: a peer pushing one, however
  // new its number, changes nothing.
  auto relay = r.AddQueuePeer();
  r.Deliver(b, relay, kOwned, 41);
  r.Deliver(b, relay, kOwned, UINT64_MAX);
  ASSERT_EQ(r.lcache().Peek(kOwned).first, 40u) << "the owner takes no pushes on its topic";

  r.Graft(a, kOwned, pb::DirectionUpstream);
  auto sa = r.Sent(a);
  EXPECT_EQ(PublishedSeqs(sa), (std::vector<uint64_t>{40})) << "unknown child: newest only";
  ASSERT_EQ(Grafts(sa).size(), 1u);
  EXPECT_EQ(Grafts(sa)[0].GetDirection(), pb::DirectionDownstream);

  r.IHave(b, kOwned, 35);
  r.Graft(b, kOwned, pb::DirectionUpstream);
  EXPECT_EQ(PublishedSeqs(r.Sent(b)), (std::vector<uint64_t>{36, 37, 38, 39, 40}))
      << "known child at 35: from 36 on";

  r.Graft(c, kOwned, pb::DirectionUpstream);
  r.Graft(d, kOwned, pb::DirectionUpstream);
  (void)r.Sent(c), (void)r.Sent(d);
  r.Graft(e, kOwned, pb::DirectionUpstream);
  auto se = r.Sent(e);
  EXPECT_EQ(r.children(kOwned).size(), 4u);
  EXPECT_FALSE(r.children(kOwned).count(e)) << "a fifth child is refused";
  ASSERT_EQ(Prunes(se).size(), 1u);
  EXPECT_EQ(Prunes(se)[0].GetDirection(), pb::DirectionDownstream);
  EXPECT_EQ(Prunes(se)[0].GetBackoff(), 60u);
  EXPECT_TRUE(PublishedSeqs(se).empty())
      << "a refusal carries no message: the asker takes messages from its parent alone";
  EXPECT_EQ(r.protectedPeers.size(), 4u);

  // A new message goes to the children only; never a GRAFT for the owned topic, however far
  // a neighbour claims to be ahead.
  r.Deliver(r.me, r.me, kOwned, 41);
  for (auto p : {a, b, c, d}) EXPECT_EQ(PublishedSeqs(r.Sent(p)), (std::vector<uint64_t>{41}));
  EXPECT_TRUE(r.Sent(e).empty());
  r.IHave(e, kOwned, 500);
  r.heartbeat();
  for (auto p : {a, b, c, d, e, relay}) EXPECT_TRUE(Grafts(r.Sent(p)).empty());
}

TEST_F(RevaDidTables, LaggingChildrenAreDroppedAfterTheirGrace) {
  auto par = r.AddQueuePeer(kLive);
  AdoptParent(par);
  auto slow = r.AddQueuePeer(), ok = r.AddQueuePeer(), fresh = r.AddQueuePeer();
  r.Graft(slow, kLive, pb::DirectionUpstream);
  r.Graft(ok, kLive, pb::DirectionUpstream);
  clock += 59s;
  for (uint64_t s = 72; s <= 101; s++) r.Deliver(par, par, kLive, s);
  r.IHave(slow, kLive, 70);
  r.IHave(ok, kLive, 71);
  r.heartbeat();
  EXPECT_EQ(r.children(kLive).size(), 2u) << "within 60 s nobody is dropped";

  clock += 2s;
  r.Graft(fresh, kLive, pb::DirectionUpstream);  // new grace, number unknown
  for (auto p : {slow, ok, fresh}) (void)r.Sent(p);
  ASSERT_EQ(r.lcache().Peek(kLive).first, 101u);
  ASSERT_EQ(r.knownSeq(kLive, slow), 70u);
  r.heartbeat();
  EXPECT_EQ(r.children(kLive), (std::set<PeerId>{ok, fresh})) << "70 behind 101 goes, 71 stays";
  auto ps = Prunes(r.Sent(slow));
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].GetDirection(), pb::DirectionDownstream);
  EXPECT_TRUE(r.inBackoff(kLive, slow));
  EXPECT_EQ(r.backoffUntil(kLive, slow), clock + 60s);
  EXPECT_FALSE(r.protectedPeers.count({slow, kLive}));
}

// A node that was held up (stopped for 30 s, say) reads its parent's backlog before the
// PRUNE of a child that left meanwhile, which waits on another connection: the pushes wait
// a moment, so the child that left gets none of them, and the one that stayed gets each
// once, in order, minus what it reports holding already.
TEST_F(RevaDidTables, AHeldUpNodeWaitsForWhatItsSocketsHoldBeforePushingItsBacklog) {
  auto par = r.AddQueuePeer(kLive);
  AdoptParent(par);
  auto left = r.AddQueuePeer(), stayed = r.AddQueuePeer();
  r.Graft(left, kLive, pb::DirectionUpstream);
  r.Graft(stayed, kLive, pb::DirectionUpstream);
  (void)r.Sent(left), (void)r.Sent(stayed);
  r.heartbeat();
  r.Deliver(par, par, kLive, 10);
  EXPECT_EQ(PublishedSeqs(r.Sent(left)), (std::vector<uint64_t>{10})) << "step: pushes at once";
  (void)r.Sent(stayed);

  struct Case {
    std::chrono::seconds gap;
    bool held;
  } cases[] = {{1s, false}, {3s, false}, {4s, true}, {30s, true}};
  uint64_t seq = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE("heartbeats " + std::to_string(c.gap.count()) + " s apart");
    clock += c.gap;
    r.Deliver(par, par, kLive, ++seq);
    r.Deliver(par, par, kLive, ++seq);
    auto to_stayed = PublishedSeqs(r.Sent(stayed));
    if (!c.held) {
      EXPECT_EQ(to_stayed, (std::vector<uint64_t>{seq - 1, seq})) << "step: pushes at once";
      (void)r.Sent(left);
      r.heartbeat();
      continue;
    }
    EXPECT_TRUE(to_stayed.empty()) << "step: pushes wait while the node settles";
    r.Prune(left, kLive, pb::DirectionUpstream);  // read after the backlog
    r.IHave(stayed, kLive, seq - 1);              // it got one of them elsewhere
    r.heartbeat();                                // the first beat after the hold-up
    r.Deliver(par, par, kLive, ++seq);            // still settling
    EXPECT_TRUE(r.Sent(stayed).empty()) << "step: the settling time runs from the beat";
    clock += RevaDidSettle;
    r.heartbeat();
    EXPECT_EQ(PublishedSeqs(r.Sent(stayed)), (std::vector<uint64_t>{seq - 1, seq}))
        << "step: the kept pushes, oldest first, without the one it holds";
    EXPECT_TRUE(PublishedSeqs(r.Sent(left)).empty()) << "step: nothing for the child that left";
    EXPECT_FALSE(r.children(kLive).count(left));
    r.Graft(left, kLive, pb::DirectionUpstream);  // back for the next case
    (void)r.Sent(left);
    clock += 1s;
    r.heartbeat();
  }
}

// What a child sent while the node was held up arrives in one go: an IHAVE a second for the
// 30 s, with its PRUNE among them, more than the 10 control RPCs one peer may send between
// two heartbeats. They were sent over the whole hold-up, so none of them is ignored: the
// child that left is gone by the time the backlog is pushed, and gets none of it.
TEST_F(RevaDidTables, AHeldUpNodeReadsAChildsWholeBacklogOfControl) {
  auto par = r.AddQueuePeer(kLive);
  AdoptParent(par);
  auto left = r.AddQueuePeer(kLive);
  r.Graft(left, kLive, pb::DirectionUpstream);
  r.Deliver(par, par, kLive, 10);
  r.heartbeat();
  (void)r.Sent(left);

  clock += 30s;
  r.heartbeat();  // the first beat after the hold-up
  for (uint64_t s = 11; s <= 25; s++) r.Deliver(par, par, kLive, s);  // the parent's backlog
  for (int i = 0; i < 12; i++) r.IHave(left, kLive, 10);              // it fell behind, then left
  r.Prune(left, kLive, pb::DirectionUpstream);
  for (int i = 0; i < 16; i++) r.IHave(left, kLive, 30);  // caught up elsewhere
  EXPECT_FALSE(r.children(kLive).count(left)) << "step: its PRUNE is read";
  EXPECT_EQ(r.knownSeq(kLive, left), 30u) << "step: so is its latest number";
  clock += RevaDidSettle;
  r.heartbeat();
  EXPECT_TRUE(PublishedSeqs(r.Sent(left)).empty()) << "step: nothing for the child that left";

  // Once settled, the limit holds again.
  for (int i = 0; i < 10; i++) r.IHave(left, kLive, 31);
  r.IHave(left, kLive, 32);
  EXPECT_EQ(r.knownSeq(kLive, left), 31u) << "step: the eleventh is ignored";
}

TEST_F(RevaDidTables, SwitchesParentOnlyWhenOldEnoughAndFarEnoughAhead) {
  struct Case {
    std::chrono::seconds parent_age;
    uint64_t best;
    bool switches;
  } cases[] = {{11s, 112, true}, {11s, 111, false}, {9s, 1100, false}, {10s, 112, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("age " + std::to_string(c.parent_age.count()) + "s best " +
                 std::to_string(c.best));
    BenchRouter n(kOwned, &clock);
    n.topics = {kLive};
    auto par = n.AddQueuePeer(kLive), best = n.AddQueuePeer(kLive);
    n.Adopt(par, kLive, 100);
    ASSERT_EQ(n.parent(kLive), par);
    n.Pass(c.parent_age - 1s);
    clock += 1s;
    // The neighbour's lead is news at this heartbeat: the parent has not kept the node
    // behind for any time yet, so only the margin counts.
    n.IHave(best, kLive, c.best);
    n.heartbeat();
    auto g = Grafts(n.Sent(best));
    EXPECT_EQ(!g.empty(), c.switches);
    if (c.switches) {
      EXPECT_EQ(g[0].GetDirection(), pb::DirectionUpstream);
      EXPECT_EQ(n.pendingParent(kLive), best);
      // The candidate accepts with its catch-up: the old parent is told and unprotected.
      n.Deliver(best, best, kLive, c.best);
      n.Graft(best, kLive, pb::DirectionDownstream);
      EXPECT_EQ(n.parent(kLive), best);
      auto pp = Prunes(n.Sent(par));
      ASSERT_EQ(pp.size(), 1u);
      EXPECT_EQ(pp[0].GetDirection(), pb::DirectionUpstream);
      EXPECT_FALSE(n.protectedPeers.count({par, kLive}));
    }
  }
}

TEST_F(RevaDidTables, DetachedNodeAsksTheBestEligibleNeighbourAndTimesOut) {
  auto backedOff = r.AddQueuePeer(kLive), unknown = r.AddQueuePeer(kLive),
       second = r.AddQueuePeer(kLive), first = r.AddQueuePeer(kLive);
  r.Deliver(second, second, kLive, 100);  // detached: accepted from anyone
  (void)r.parent(kLive);
  r.Prune(backedOff, kLive, pb::DirectionDownstream);  // any PRUNE backs its sender off
  r.IHave(backedOff, kLive, 900);
  r.IHave(second, kLive, 101);
  r.IHave(first, kLive, 150);
  r.heartbeat();
  EXPECT_FALSE(Grafts(r.Sent(first)).empty()) << "the most advanced eligible neighbour";
  EXPECT_TRUE(Grafts(r.Sent(backedOff)).empty());
  EXPECT_TRUE(Grafts(r.Sent(unknown)).empty());
  EXPECT_EQ(r.pendingParent(kLive), first);

  clock += 7s;
  r.heartbeat();
  EXPECT_TRUE(Grafts(r.Sent(first)).empty()) << "a request younger than 8 s waits";
  clock += 1s;
  r.heartbeat();
  EXPECT_TRUE(r.inBackoff(kLive, first)) << "unanswered for 8 s";
  EXPECT_EQ(r.backoffUntil(kLive, first), clock + 60s);
  EXPECT_FALSE(Grafts(r.Sent(second)).empty()) << "the same heartbeat asks the next best";
  EXPECT_EQ(r.pendingParent(kLive), second);

  // An offer from a peer never asked is refused while a request is pending.
  r.Graft(unknown, kLive, pb::DirectionDownstream);
  auto pu = Prunes(r.Sent(unknown));
  ASSERT_EQ(pu.size(), 1u);
  EXPECT_EQ(pu[0].GetDirection(), pb::DirectionUpstream);
  EXPECT_TRUE(r.parent(kLive).empty());

  // A refusal from the candidate ends the request at once: the next heartbeat asks the
  // next best, without waiting 8 s.
  auto third = r.AddQueuePeer(kLive);
  r.IHave(third, kLive, 101);
  r.Prune(second, kLive, pb::DirectionDownstream);
  EXPECT_FALSE(r.pendingParent(kLive));
  EXPECT_TRUE(r.inBackoff(kLive, second));
  clock += 1s;
  r.heartbeat();
  EXPECT_FALSE(Grafts(r.Sent(third)).empty());
  EXPECT_EQ(r.pendingParent(kLive), third);
}

TEST_F(RevaDidTables, SequenceGossipGoesToAQuarterOfThePeersPlusTheParent) {
  struct Case {
    int others;
    bool with_parent;
    size_t recipients;
  } cases[] = {{40, true, 10}, {3, false, 3}, {12, true, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.others) + " peers");
    BenchRouter n(kOwned, &clock);
    n.topics = {kLive};
    std::vector<PeerId> peers;
    for (int i = 0; i < c.others; i++) peers.push_back(n.AddQueuePeer(kLive));
    PeerId par, child = n.AddQueuePeer(kLive);
    if (c.with_parent) {
      par = n.AddQueuePeer();  // not announced: still gossiped to
      n.Adopt(par, kLive, 7);
      (void)n.Sent(par);
    } else {
      n.Deliver(peers[0], n.me, kLive, 7);
    }
    n.Graft(child, kLive, pb::DirectionUpstream);
    (void)n.Sent(child);
    n.heartbeat();
    size_t got = 0;
    for (const auto& p : peers) got += IHaves(n.Sent(p)) > 0;
    if (c.with_parent) {
      auto sp = n.Sent(par);
      ASSERT_EQ(IHaves(sp), 1u) << "the parent always gets one";
      const auto& ih = sp.back()->control->ihave[0];
      EXPECT_EQ(ih.GetTopicID(), kLive);
      ASSERT_EQ(ih.messageIDs.size(), 1u);
      EXPECT_EQ(*LiveSeq(std::span<const uint8_t>(
                    reinterpret_cast<const uint8_t*>(ih.messageIDs[0].data()), 8)),
                7u);
      got++;
    }
    EXPECT_EQ(got, c.recipients);
    EXPECT_EQ(IHaves(n.Sent(child)), 0u) << "children never get IHAVEs";
  }
}

TEST_F(RevaDidTables, TheEleventhControlRPCBetweenHeartbeatsIsIgnored) {
  auto p = r.AddQueuePeer(kLive);
  for (int i = 1; i <= 10; i++) r.IHave(p, kLive, static_cast<uint64_t>(i));
  EXPECT_EQ(r.knownSeq(kLive, p), 10u);
  r.IHave(p, kLive, 11);
  EXPECT_EQ(r.knownSeq(kLive, p), 10u) << "eleventh ignored";
  r.heartbeat();
  r.IHave(p, kLive, 3);
  EXPECT_EQ(r.knownSeq(kLive, p), 3u) << "count restarts; the number is set, not raised";
}

TEST_F(RevaDidTables, PrunesFromParentChildAndOtherPeers) {
  auto par = r.AddQueuePeer(kLive);
  AdoptParent(par, 5);
  auto child = r.AddQueuePeer(kLive), stranger = r.AddQueuePeer(kLive);
  r.Graft(child, kLive, pb::DirectionUpstream);
  (void)r.Sent(child);

  // Not from the parent: told off once an interval, and neither taken nor forwarded.
  for (uint64_t s : {6, 7}) r.Deliver(stranger, stranger, kLive, s);
  auto ps = Prunes(r.Sent(stranger));
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].GetDirection(), pb::DirectionUpstream);
  EXPECT_TRUE(r.Sent(child).empty()) << "a push from a stranger is not forwarded";
  EXPECT_EQ(r.lcache().Peek(kLive).first, 5u) << "nor taken";
  r.Deliver(par, par, kLive, 4);
  EXPECT_TRUE(r.Sent(child).empty()) << "an outdated message is not forwarded";

  r.Prune(child, kLive, pb::DirectionUpstream);
  EXPECT_TRUE(r.children(kLive).empty());
  EXPECT_TRUE(r.inBackoff(kLive, child));

  r.Prune(par, kLive, pb::DirectionDownstream);
  EXPECT_TRUE(r.parent(kLive).empty()) << "a parent's PRUNE detaches the node";
  EXPECT_EQ(r.backoffUntil(kLive, par), clock + 60s);

  // A GRAFT and a PRUNE of one topic in one RPC: the PRUNE is ignored.
  pb::ControlMessage both;
  pb::ControlGraft g;
  g.topicID = kLive;
  g.direction = pb::DirectionUpstream;
  both.graft.push_back(g);
  both.prune.push_back({});
  both.prune[0].topicID = kLive;
  both.prune[0].direction = pb::DirectionUpstream;
  auto fresh = r.AddQueuePeer();
  r.HandleRPC(r.From(fresh, both));
  EXPECT_TRUE(r.children(kLive).count(fresh));
  EXPECT_FALSE(r.inBackoff(kLive, fresh));
}

TEST_F(RevaDidTables, PeerBackoffsAreSaturatedAndNeverShrink) {
  struct Case {
    uint64_t secs;
    sync::Duration expect;
  } cases[] = {{0, 60s}, {300, 300s}, {10, 300s}, {UINT64_MAX, 24h}};
  auto p = r.AddQueuePeer(kLive);
  for (const auto& c : cases) {
    SCOPED_TRACE("backoff " + std::to_string(c.secs));
    r.heartbeat();  // resets the control count
    r.Prune(p, kLive, pb::DirectionDownstream, c.secs);
    EXPECT_EQ(r.backoffUntil(kLive, p) - clock, c.expect);
  }
}

TEST_F(RevaDidTables, RepliesNameEachTopicAndKeptControlIsRetried) {
  auto p = r.AddQueuePeer();
  pb::ControlMessage two;
  for (const auto& t : {kOwned, kLive}) {
    pb::ControlGraft g;
    g.topicID = t;
    g.direction = pb::DirectionUpstream;
    two.graft.push_back(g);
  }
  r.HandleRPC(r.From(p, two));
  auto g = Grafts(r.Sent(p));
  ASSERT_EQ(g.size(), 2u);
  std::set<std::string> named{std::string(g[0].GetTopicID()), std::string(g[1].GetTopicID())};
  EXPECT_EQ(named, (std::set<std::string>{kOwned, kLive}));

  // With the child's queue full, the PRUNE of a GRAFT refusal is kept and sent by the
  // next heartbeat's flush; gossip is never kept.
  auto par = r.AddQueuePeer(kLive);
  AdoptParent(par);
  for (size_t i = 0; i < kDefaultPeerOutboundQueueSize; i++)
    ASSERT_TRUE(r.queues[par]->TrySend(std::make_shared<RPC>()));
  r.Graft(par, kLive, pb::DirectionUpstream);  // its own parent asking: refused
  EXPECT_EQ(r.Sent(par).size(), kDefaultPeerOutboundQueueSize) << "the refusal was dropped";
  r.heartbeat();
  auto kept = Prunes(r.Sent(par));
  ASSERT_EQ(kept.size(), 1u) << "retried by the flush";
  EXPECT_EQ(kept[0].GetTopicID(), kLive);
  EXPECT_EQ(kept[0].GetDirection(), pb::DirectionDownstream);
}

}  // namespace
}  // namespace corvex::relay::network::pubsub

namespace corvex::relay::network::pubsub {
namespace {

TEST_F(RevaDidTables, LeavingAndLosingPeersForgetTheLinks) {
  auto par = r.AddQueuePeer(kLive), child = r.AddQueuePeer(kLive), cand = r.AddQueuePeer(kLive);
  AdoptParent(par);
  r.Graft(child, kLive, pb::DirectionUpstream);
  (void)r.Sent(child);

  // The engine forgets the parent: the node is detached, and asks another.
  r.RemovePeer(par);
  EXPECT_TRUE(r.parent(kLive).empty());
  r.Adopt(cand, kLive, 2);
  EXPECT_EQ(r.parent(kLive), cand);

  r.Leave(kLive);
  auto toChild = Prunes(r.Sent(child)), toParent = Prunes(r.Sent(cand));
  ASSERT_EQ(toChild.size(), 1u);
  EXPECT_EQ(toChild[0].GetDirection(), pb::DirectionDownstream);
  ASSERT_EQ(toParent.size(), 1u);
  EXPECT_EQ(toParent[0].GetDirection(), pb::DirectionUpstream);
  EXPECT_TRUE(r.parent(kLive).empty());
  EXPECT_TRUE(r.children(kLive).empty());
  EXPECT_FALSE(r.knownSeq(kLive, cand));
}

}  // namespace
}  // namespace corvex::relay::network::pubsub

namespace corvex::relay::network::pubsub {
namespace {

TEST_F(RevaDidTables, TopicsThatLackAParentOrAChildNeedASearch) {
  auto par = r.AddQueuePeer(kLive);
  EXPECT_FALSE(r.EnoughPeers(kLive, 0)) << "a viewer without a parent searches";
  AdoptParent(par);
  EXPECT_TRUE(r.EnoughPeers(kLive, 0)) << "a viewer with a parent does not";

  // The owner's viewers advertise its topic and it does not: it searches for them, once an
  // interval until its first child comes, then no more.
  struct Step {
    sync::Duration after;
    bool child;
    bool enough;
  } steps[] = {{0s, false, false}, {1s, false, true},  {8s, false, true}, {1s, false, false},
               {5s, false, true},  {5s, false, false}, {0s, true, true},  {60s, true, true}};
  for (const auto& s : steps) {
    clock += s.after;
    if (s.child && r.children(kOwned).empty())
      r.Graft(r.AddQueuePeer(), kOwned, pb::DirectionUpstream);
    EXPECT_EQ(r.EnoughPeers(kOwned, 0), s.enough)
        << "owner at +" << std::chrono::duration_cast<std::chrono::seconds>(s.after).count()
        << " s, child " << s.child;
  }
}

// Messages whose data begins with "start" open a segment; the others continue it or
// describe the stream.
bool StartsWithStart(const pb::Message& m) {
  auto d = m.GetData();
  return d.size() >= 5 && std::string_view(reinterpret_cast<const char*>(d.data()), 5) == "start";
}

TEST_F(RevaDidTables, NewcomersAreCaughtUpFromTheCurrentSegmentsStart) {
  struct Case {
    const char* name;
    std::vector<std::string> cached;  // oldest first, numbered from 1
    std::vector<uint64_t> accepted;   // what an accepted newcomer gets
  } cases[] = {
      {"a whole segment and its description",
       {"start", "slice", "info", "start", "slice", "info"},
       {4, 5, 6}},
      {"a segment in progress", {"start", "info", "start", "slice"}, {3, 4}},
      {"its first slice alone", {"start", "info", "start"}, {3}},
      {"no segment's start cached", {"slice", "info"}, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BenchRouter n(kOwned, &clock);
    n.topics = {kOwned};
    n.SetCatchUpStart(StartsWithStart);
    for (size_t i = 0; i < c.cached.size(); i++)
      n.Publish(testutil::Msg(testutil::Wire(n.me, i + 1, {kOwned}, c.cached[i]), n.me));
    std::vector<PeerId> kids;
    for (int i = 0; i < 4; i++) {
      kids.push_back(n.AddQueuePeer());
      n.Graft(kids.back(), kOwned, pb::DirectionUpstream);
      EXPECT_EQ(PublishedSeqs(n.Sent(kids.back())), c.accepted) << "accepted newcomer " << i;
    }
    auto fifth = n.AddQueuePeer();
    n.Graft(fifth, kOwned, pb::DirectionUpstream);
    auto sent = n.Sent(fifth);
    ASSERT_EQ(Prunes(sent).size(), 1u);
    EXPECT_TRUE(PublishedSeqs(sent).empty()) << "a refused newcomer gets nothing";

    // A requester whose number is known gets what it lacks, start or not.
    n.Prune(kids[0], kOwned, pb::DirectionUpstream);
    auto known = n.AddQueuePeer();
    n.IHave(known, kOwned, c.cached.size() - 1);
    n.Graft(known, kOwned, pb::DirectionUpstream);
    EXPECT_EQ(PublishedSeqs(n.Sent(known)), (std::vector<uint64_t>{c.cached.size()}));
  }
}

// An owner's cache holds a full live slice (921,600 data bytes) and the rest of its segment,
// together 7 bytes short of the 1 MiB frame limit. Their keys and lengths take 8 more, so
// the catch-up a new child gets must not put both in one part: every part it is sent goes
// through the child's frame reader, and both slices arrive in order.
TEST_F(RevaDidTables, ACatchUpOfLargeSlicesReachesTheChildInFramesItsReaderTakes) {
  BenchRouter n(kOwned, &clock);
  n.topics = {kOwned};
  n.SetCatchUpStart(StartsWithStart);
  auto first = testutil::Wire(n.me, 1, {kOwned}, "start" + std::string(921595, 's'));
  auto rest = testutil::Wire(n.me, 2, {kOwned}, "x");
  const size_t want = kDefaultMaxMessageSize - 7 - first->Size();
  // One data byte takes a one-byte length; from 16 KiB on the length takes three.
  rest->data = pb::Bytes(want - (rest->Size() + 1), 'x');
  ASSERT_EQ(first->Size() + rest->Size(), kDefaultMaxMessageSize - 7) << "fixture";
  n.Publish(testutil::Msg(first, n.me));
  n.Publish(testutil::Msg(rest, n.me));

  auto kid = n.AddQueuePeer();
  n.Graft(kid, kOwned, pb::DirectionUpstream);
  auto sent = n.Sent(kid);
  ASSERT_FALSE(sent.empty());
  auto back = pb::ThroughFrameReader(sent);
  ASSERT_TRUE(back) << "the child's frame reader refused a part: " << back.error().message();
  std::vector<RPCPtr> got;
  for (auto& r : *back) got.push_back(std::make_shared<RPC>(RPC{std::move(r), {}}));
  EXPECT_EQ(PublishedSeqs(got), (std::vector<uint64_t>{1, 2})) << "both slices, in order";
  ASSERT_EQ(Grafts(got).size(), 1u) << "the acceptance travels with them";
  EXPECT_EQ(Grafts(got)[0].GetDirection(), pb::DirectionDownstream);
}

TEST_F(RevaDidTables, AStalledParentIsLeftAfterASecondBehind) {
  struct Case {
    const char* name;
    std::chrono::milliseconds behind;  // from the neighbour's IHAVE to the heartbeat
    bool parent_delivers;              // the parent's push of the same number comes meanwhile
    std::chrono::seconds parent_age;
    bool switches;
  } cases[] = {
      {"half a second behind", 500ms, false, 20s, false},
      {"a second behind", 1000ms, false, 20s, true},
      {"caught up by the parent meanwhile", 3000ms, true, 20s, false},
      {"a parent younger than 10 s is kept", 3000ms, false, 6s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BenchRouter n(kOwned, &clock);
    n.topics = {kLive};
    auto par = n.AddQueuePeer(kLive), best = n.AddQueuePeer(kLive);
    n.Adopt(par, kLive, 100);
    clock += c.parent_age;
    n.heartbeat();
    n.IHave(best, kLive, 102);  // one segment (a slice and its description) ahead
    clock += c.behind;
    if (c.parent_delivers) {
      n.Deliver(par, par, kLive, 101);
      n.Deliver(par, par, kLive, 102);
    }
    n.heartbeat();
    auto g = Grafts(n.Sent(best));
    EXPECT_EQ(!g.empty(), c.switches);
    if (c.switches) EXPECT_EQ(n.pendingParent(kLive), best);
  }
}

TEST_F(RevaDidTables, TheCandidateLearnsTheNodesNumberWithTheGraft) {
  auto first = r.AddQueuePeer(kLive);
  r.Deliver(first, r.me, kLive, 7);
  r.IHave(first, kLive, 9);
  r.heartbeat();
  auto sent = r.Sent(first);
  ASSERT_EQ(sent.size(), 1u) << "one RPC";
  ASSERT_EQ(Grafts(sent).size(), 1u);
  ASSERT_EQ(IHaves(sent), 1u) << "its IHAVE rides with the GRAFT";
  const auto& id = sent[0]->control->ihave[0].messageIDs.at(0);
  EXPECT_EQ(*LiveSeq(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(id.data()), 8)), 7u);
}

TEST_F(RevaDidTables, PushesStillQueuedForAChildThatLeftAreDropped) {
  auto par = r.AddQueuePeer(kLive);
  AdoptParent(par);
  auto child = r.AddQueuePeer(kLive), stays = r.AddQueuePeer(kLive);
  r.Graft(child, kLive, pb::DirectionUpstream);
  r.Graft(stays, kLive, pb::DirectionUpstream);
  (void)r.Sent(child), (void)r.Sent(stays);
  // The node was held up: the pushes pile up in the children's queues unsent.
  for (uint64_t s = 2; s <= 5; s++) r.Deliver(par, par, kLive, s);
  ASSERT_TRUE(r.queues[child]->TrySend(r.From(r.me, {})));
  r.Prune(child, kLive, pb::DirectionUpstream);
  auto left = r.Sent(child);
  EXPECT_TRUE(PublishedSeqs(left).empty()) << "no push of the topic goes to a child that left";
  EXPECT_EQ(left.size(), 1u) << "what is not a push of the topic still goes";
  EXPECT_EQ(PublishedSeqs(r.Sent(stays)), (std::vector<uint64_t>{2, 3, 4, 5}));

  // A child dropped for lagging loses its queued pushes the same way.
  clock += 61s;
  for (uint64_t s = 6; s <= 40; s++) r.Deliver(par, par, kLive, s);
  r.IHave(stays, kLive, 5);
  r.heartbeat();
  EXPECT_FALSE(r.children(kLive).count(stays));
  auto dropped = r.Sent(stays);
  EXPECT_TRUE(PublishedSeqs(dropped).empty());
  ASSERT_EQ(Prunes(dropped).size(), 1u) << "its PRUNE still goes";
}

}  // namespace
}  // namespace corvex::relay::network::pubsub

namespace corvex::relay::network::pubsub {
namespace {

// A candidate is taken for what it delivers: the catch-up that comes with its acceptance
// must reach the number it was asked for. One that claims more and sends less (or nothing)
// is refused, backed off for long, and the next heartbeat asks another.
TEST_F(RevaDidTables, ACandidateIsTakenForWhatItsAcceptanceDelivers) {
  struct Case {
    const char* name;
    std::optional<uint64_t> catch_up;  // what comes with the acceptance
    bool parent_meanwhile;             // the old parent brings the node to the claim first
    bool taken;
  } cases[] = {
      {"a catch-up up to the claim", 115, false, true},
      {"a catch-up short of the claim", 100, false, false},
      {"no catch-up at all", std::nullopt, false, false},
      {"no catch-up, but the node holds the claim already", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BenchRouter n(kOwned, &clock);
    n.topics = {kLive};
    auto par = n.AddQueuePeer(kLive), cand = n.AddQueuePeer(kLive), next = n.AddQueuePeer(kLive);
    n.Adopt(par, kLive, 98);
    n.Pass(11s);
    n.IHave(cand, kLive, 115);
    n.IHave(next, kLive, 113);
    n.heartbeat();
    ASSERT_EQ(n.pendingParent(kLive), cand) << "step: the best neighbour is asked";
    if (c.parent_meanwhile)
      for (uint64_t s = 99; s <= 115; s++) n.Deliver(par, par, kLive, s);
    const uint64_t head = n.lcache().Peek(kLive).first;
    if (c.catch_up) n.Deliver(cand, cand, kLive, *c.catch_up);
    EXPECT_EQ(n.lcache().Peek(kLive).first, head) << "step: the catch-up is held until taken";
    (void)n.Sent(cand);
    n.Graft(cand, kLive, pb::DirectionDownstream);
    if (c.taken) {
      EXPECT_EQ(n.parent(kLive), cand);
      EXPECT_EQ(n.lcache().Peek(kLive).first, std::max<uint64_t>(head, c.catch_up.value_or(0)))
          << "step: the held catch-up taken with the parent";
      continue;
    }
    EXPECT_EQ(n.parent(kLive), par) << "step: the old parent is kept";
    EXPECT_EQ(n.lcache().Peek(kLive).first, head) << "step: the refused catch-up is dropped";
    auto reply = Prunes(n.Sent(cand));
    ASSERT_EQ(reply.size(), 1u) << "step: the candidate is told no";
    EXPECT_EQ(reply[0].GetDirection(), pb::DirectionUpstream);
    EXPECT_EQ(n.backoffUntil(kLive, cand), clock + RevaDidLiarBackoff);
    n.heartbeat();
    EXPECT_FALSE(Grafts(n.Sent(next)).empty()) << "step: the next best is asked at once";
  }

  // An offer nobody asked for, messages and all, is refused too.
  auto stranger = r.AddQueuePeer(kLive);
  r.Deliver(stranger, stranger, kLive, 50);
  r.Graft(stranger, kLive, pb::DirectionDownstream);
  EXPECT_TRUE(r.parent(kLive).empty());
  EXPECT_TRUE(r.inBackoff(kLive, stranger));
}

// A parent that claims a number and does not deliver it within the proving time is left,
// backed off for long, and the same heartbeat asks another; one whose push comes in time
// stays.
TEST_F(RevaDidTables, AParentThatDoesNotDeliverWhatItClaimsIsLeft) {
  auto par = r.AddQueuePeer(kLive), other = r.AddQueuePeer(kLive);
  AdoptParent(par, 100);
  r.IHave(par, kLive, 101);
  r.Pass(RevaDidProveTimeout - 1s);
  r.Deliver(par, par, kLive, 101);
  r.Pass(2s);
  ASSERT_EQ(r.parent(kLive), par) << "step: a claim delivered in time";

  r.IHave(par, kLive, 104);
  r.Pass(RevaDidProveTimeout - 1s);
  ASSERT_EQ(r.parent(kLive), par) << "step: still within the proving time";
  (void)r.Sent(par);
  r.IHave(other, kLive, 102);
  r.Pass(1s);
  EXPECT_TRUE(r.parent(kLive).empty()) << "step: left once the proving time is over";
  auto told = Prunes(r.Sent(par));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].GetDirection(), pb::DirectionUpstream);
  EXPECT_EQ(r.backoffUntil(kLive, par), clock + RevaDidLiarBackoff);
  EXPECT_FALSE(Grafts(r.Sent(other)).empty()) << "step: the same heartbeat asks another";
}

// A number far beyond the node's reference (its newest, or while it holds none the lower
// median of its neighbours' claims) is neither taken nor recorded, whoever names it.
TEST_F(RevaDidTables, NumbersFarBeyondTheNodesReferenceAreNeitherTakenNorRecorded) {
  constexpr uint64_t kBase = 1'700'000'000'000'000'000;
  {
    SCOPED_TRACE("a node that holds messages");
    auto par = r.AddQueuePeer(kLive), n = r.AddQueuePeer(kLive);
    AdoptParent(par, kBase);
    r.Deliver(par, par, kLive, kBase + RevaDidMaxLead + 1);
    EXPECT_EQ(r.lcache().Peek(kLive).first, kBase) << "a push too far ahead, even the parent's";
    r.Deliver(par, par, kLive, kBase + RevaDidMaxLead);
    EXPECT_EQ(r.lcache().Peek(kLive).first, kBase + RevaDidMaxLead) << "one just within";
    r.IHave(n, kLive, UINT64_MAX);
    EXPECT_FALSE(r.knownSeq(kLive, n)) << "a claim too far ahead is not recorded";
  }
  {
    SCOPED_TRACE("a newcomer: the others' claims outvote one far above them");
    BenchRouter n(kOwned, &clock);
    n.topics = {kLive};
    auto liar = n.AddQueuePeer(kLive), a = n.AddQueuePeer(kLive), b = n.AddQueuePeer(kLive);
    n.IHave(liar, kLive, UINT64_MAX - 1);
    n.IHave(a, kLive, kBase + 5);
    n.IHave(b, kLive, kBase + 7);
    n.heartbeat();
    EXPECT_TRUE(Grafts(n.Sent(liar)).empty());
    EXPECT_FALSE(Grafts(n.Sent(b)).empty()) << "the best credible claim is asked";
    n.Deliver(b, b, kLive, UINT64_MAX - 1);
    EXPECT_EQ(n.lcache().Peek(kLive).first, 0u) << "nor is a forged number taken from it";
  }
}

// What a peer can pull with its questions is bounded: one that claims to hold next to
// nothing gets the message in progress from its start (here a segment of three messages),
// not the window, and nothing is sent twice to one peer while the window lasts, however
// often it asks; one that is refused gets no message at all.
TEST_F(RevaDidTables, CatchUpsAreBoundedByTheirQuestion) {
  BenchRouter n(kOwned, &clock);
  n.topics = {kOwned};
  n.SetCatchUpStart([](const pb::Message& m) { return *LiveSeq(m.GetSeqno()) % 3 == 1; });
  for (uint64_t s = 1; s <= 39; s++) n.Deliver(n.me, n.me, kOwned, s);  // holds 10 to 39
  auto asker = n.AddQueuePeer(), child = n.AddQueuePeer();
  pb::ControlMessage ask;
  ask.ihave.push_back({});
  ask.ihave[0].topicID = kOwned;
  auto one = testutil::Seqno(1);
  ask.ihave[0].messageIDs.emplace_back(one.begin(), one.end());
  ask.graft.push_back({});
  ask.graft[0].topicID = kOwned;
  ask.graft[0].direction = pb::DirectionUpstream;
  for (int i = 0; i < 10; i++) n.HandleRPC(n.From(asker, ask));
  EXPECT_EQ(PublishedSeqs(n.Sent(asker)), (std::vector<uint64_t>{37, 38, 39}))
      << "ten questions claiming 1: the current segment, once";
  n.IHave(child, kOwned, 20);
  n.Graft(child, kOwned, pb::DirectionUpstream);
  EXPECT_EQ(PublishedSeqs(n.Sent(child)).size(), 19u) << "a child within the window: its gap";

  for (int i = 0; i < 3; i++) n.Graft(n.AddQueuePeer(), kOwned, pb::DirectionUpstream);
  auto refused = n.AddQueuePeer();
  n.IHave(refused, kOwned, 2);
  n.Graft(refused, kOwned, pb::DirectionUpstream);
  auto sent = n.Sent(refused);
  ASSERT_EQ(Prunes(sent).size(), 1u);
  EXPECT_TRUE(PublishedSeqs(sent).empty())
      << "a refused asker: no catch-up, since it takes messages from its parent alone";
  for (uint64_t s = 40; s <= 42; s++) n.Deliver(n.me, n.me, kOwned, s);
  n.Pass(1s);
  n.Graft(refused, kOwned, pb::DirectionUpstream);
  EXPECT_TRUE(PublishedSeqs(n.Sent(refused)).empty()) << "however often it asks";
}

}  // namespace
}  // namespace corvex::relay::network::pubsub
