// One owner and twenty viewers in memory: RevaDid routers joined by the engine's own peer
// queues, with a small stand-in for the engine between them (the seen cache, local
// delivery, then the router's Publish and HandleRPC, as the engine orders them) and one
// simulated clock for every router. Time moves in 50 ms steps, each router's heartbeat
// falls once a simulated second at its own phase, and the owner publishes live slices of
// the sizes the media server cuts. A simulated minute takes a second or two.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <random>

#include "relay/network/pubsub/revadid_test_util.h"

namespace corvex::relay::network::pubsub {
namespace {

using namespace std::chrono_literals;
using testutil::BenchRouter;

const std::string kStream = "0xmemowner";
constexpr int kViewers = 20;
constexpr auto kStep = 50ms;
// A 2,000,000-byte segment as the media server slices it.
constexpr size_t kSliceSizes[] = {921600, 921600, 156800};

struct SimNode {
  std::unique_ptr<BenchRouter> router;
  bool alive = true;
  sync::Duration phase{};      // of its heartbeat within each simulated second
  std::set<std::string> seen;  // message IDs, as the engine's seen cache holds them
  std::set<uint64_t> got;      // sequence numbers delivered to the local subscriber
};

// Who links to whom: each viewer i links to the owner when `owner_link(i)` and to up to
// four earlier viewers picked at random.
struct Topology {
  const char* name;
  bool (*owner_link)(int viewer);
};

class MemNet {
 public:
  explicit MemNet(const Topology& topo) {
    nodes_.resize(kViewers + 1);
    for (int i = 0; i <= kViewers; i++) {
      auto& n = nodes_[i];
      n.router = std::make_unique<BenchRouter>(i == 0 ? kStream : "0xmemviewer" + std::to_string(i),
                                               &clock_);
      n.router->topics.insert(kStream);
      n.router->Join(kStream);
      n.phase = std::chrono::milliseconds(i * 7 * 50 % 1000);
      index_[n.router->me] = i;
    }
    std::mt19937 rng(11);
    for (int v = 1; v <= kViewers; v++) {
      if (topo.owner_link(v)) Link(0, v);
      for (int k = 0; k < 4 && v > 1; k++) Link(v, 1 + static_cast<int>(rng() % (v - 1)));
    }
  }

  SimNode& node(int i) { return nodes_[i]; }
  const PeerId& id(int i) const { return nodes_[i].router->me; }
  int indexOf(const PeerId& p) const {
    auto it = index_.find(p);
    return it == index_.end() ? -1 : it->second;
  }
  sync::Duration elapsed() const { return elapsed_; }
  uint64_t lastSeq() const { return seq_; }

  // The owner publishes the next slice.
  void Publish() {
    auto m = std::make_shared<pb::Message>();
    auto& owner = nodes_[0];
    m->from = owner.router->me.bytes();
    m->seqno = testutil::Seqno(++seq_);
    m->topicIDs = {kStream};
    m->data = pb::Bytes(kSliceSizes[seq_ % std::size(kSliceSizes)], static_cast<uint8_t>(seq_));
    owner.seen.insert(DefaultMsgIdFn(*m));
    owner.router->Publish(testutil::Msg(m, owner.router->me));
    Pump();
  }

  // One step of simulated time: heartbeats that fall in it, then their traffic.
  void Step() {
    clock_ += kStep;
    elapsed_ += kStep;
    auto second = elapsed_ % std::chrono::seconds(1);
    for (auto& n : nodes_) {
      if (n.alive && n.phase == second) n.router->heartbeat();
    }
    Pump();
  }

  // The node goes away: its links close, and the engine tells each neighbour's router.
  void Kill(int i) {
    auto& dead = nodes_[i];
    dead.alive = false;
    for (auto& n : nodes_) {
      if (!n.alive || !n.router->queues.count(dead.router->me)) continue;
      n.router->queues.erase(dead.router->me);
      n.router->subscribed[kStream].erase(dead.router->me);
      n.router->RemovePeer(dead.router->me);
    }
  }

  // Every live node has at most four children.
  void CheckFanOut(const char* when) {
    for (int i = 0; i <= kViewers; i++) {
      if (!nodes_[i].alive) continue;
      auto kids = nodes_[i].router->children(kStream).size();
      ASSERT_LE(kids, 4u) << when << ": node " << i << " has " << kids << " children";
    }
  }
  // Once the network is quiet, parents and children agree, and every live viewer reaches
  // the owner through its parents, without a loop.
  void CheckRooted(const char* when) {
    for (int i = 0; i <= kViewers; i++) {
      if (!nodes_[i].alive) continue;
      for (const auto& c : nodes_[i].router->children(kStream)) {
        int k = indexOf(c);
        ASSERT_TRUE(k >= 0 && nodes_[k].alive) << when << ": node " << i << " keeps a dead child";
        EXPECT_EQ(nodes_[k].router->parent(kStream), id(i))
            << when << ": node " << i << " counts viewer " << k << " as its child, which "
            << "does not count it as its parent";
      }
    }
    for (int v = 1; v <= kViewers; v++) {
      if (!nodes_[v].alive) continue;
      int at = v;
      for (int hops = 0; at != 0; hops++) {
        ASSERT_LE(hops, kViewers) << when << ": the parents of viewer " << v << " form a loop";
        int up = indexOf(nodes_[at].router->parent(kStream));
        ASSERT_GE(up, 0) << when << ": viewer " << at << " (above viewer " << v
                         << ") has no parent";
        ASSERT_TRUE(nodes_[up].alive) << when << ": viewer " << at << " keeps a dead parent";
        at = up;
      }
    }
  }
  bool AllAttached(const std::set<int>& skip = {}) {
    for (int v = 1; v <= kViewers; v++) {
      if (nodes_[v].alive && !skip.count(v) && nodes_[v].router->parent(kStream).empty())
        return false;
    }
    return true;
  }
  // How many of the sequence numbers first..last the viewer received.
  size_t Received(int v, uint64_t first, uint64_t last) {
    auto& got = nodes_[v].got;
    return static_cast<size_t>(std::distance(got.lower_bound(first), got.upper_bound(last)));
  }

 private:
  void Link(int a, int b) {
    if (a == b || nodes_[a].router->queues.count(id(b))) return;
    for (auto [x, y] : {std::pair{a, b}, std::pair{b, a}}) {
      auto& r = *nodes_[x].router;
      r.queues[id(y)] = std::make_shared<PeerQueue>(kDefaultPeerOutboundQueueSize);
      // Viewers subscribe and announce it; the owner has only joined its own topic.
      if (y != 0) r.subscribed[kStream].insert(id(y));
      r.AddPeer(id(y), RevaDidID);
    }
  }

  // Hands over everything queued, round after round, until the network is quiet.
  void Pump() {
    for (int round = 0; round < 10000; round++) {
      std::vector<std::tuple<int, int, RPCPtr>> batch;
      for (int i = 0; i <= kViewers; i++) {
        if (!nodes_[i].alive) continue;
        for (auto& [peer, q] : nodes_[i].router->queues) {
          while (auto r = q->TryRecv()) batch.emplace_back(i, indexOf(peer), *r);
        }
      }
      if (batch.empty()) return;
      for (auto& [from, to, rpc] : batch) Deliver(from, to, rpc);
    }
    FAIL() << "the network never went quiet";
  }

  // What the engine does with an RPC from a peer: each message the router takes through
  // the seen cache to the subscriber and the router, then the control part to the router.
  void Deliver(int from, int to, const RPCPtr& rpc) {
    auto& n = nodes_[to];
    if (!n.alive) return;
    const PeerId& sender = id(from);
    if (!n.router->AcceptFrom(sender)) return;
    for (const auto& m : rpc->publish) {
      auto msg = testutil::Msg(m, sender);
      if (!n.router->AcceptMessage(*msg)) continue;
      if (!n.seen.insert(DefaultMsgIdFn(*m)).second) continue;
      if (auto s = LiveSeq(m->GetSeqno())) n.got.insert(*s);
      n.router->Publish(msg);
    }
    if (rpc->control) {
      auto in = std::make_shared<RPC>(*rpc);
      in->from = sender;
      n.router->HandleRPC(in);
    }
  }

  sync::TimePoint clock_ = std::chrono::steady_clock::now();
  sync::Duration elapsed_{};
  uint64_t seq_ = 0;
  std::vector<SimNode> nodes_;
  std::map<PeerId, int> index_;
};

double Seconds(sync::Duration d) { return std::chrono::duration<double>(d).count(); }

TEST(RevaDidMemorySimulation, TwentyViewersFormATreeCarryTheStreamAndRepairIt) {
  const Topology topologies[] = {
      {"every viewer links to the owner", [](int) { return true; }},
      {"only three viewers link to the owner", [](int v) { return v <= 3; }},
  };
  for (const auto& topo : topologies) {
    SCOPED_TRACE(topo.name);
    MemNet net(topo);
    // The owner publishes a slice every 100 ms of simulated time from the start.
    auto run = [&](sync::Duration span, auto&& until) {
      auto end = net.elapsed() + span;
      while (net.elapsed() < end && !until()) {
        if (net.elapsed() % 100ms == 0ms) net.Publish();
        net.Step();
        net.CheckFanOut("while running");
        if (::testing::Test::HasFatalFailure()) return false;
      }
      return until();
    };

    ASSERT_TRUE(run(60s, [&] { return net.AllAttached(); }))
        << "not every viewer had a parent after a simulated minute";
    auto formed = net.elapsed();
    net.CheckRooted("formed");

    // 300 live slices.
    uint64_t first = net.lastSeq() + 1;
    run(30s, [&] { return net.lastSeq() >= first + 299; });
    uint64_t last = first + 299;
    run(2s, [] { return false; });  // the last ones reach the leaves
    for (int v = 1; v <= kViewers; v++) {
      EXPECT_GE(net.Received(v, first, last), 297u) << "viewer " << v << " of 300 slices";
    }
    net.CheckRooted("after 300 slices");

    // Kill the viewer that relays to the most others.
    int victim = -1;
    size_t most = 0;
    for (int v = 1; v <= kViewers; v++) {
      auto c = net.node(v).router->children(kStream).size();
      if (c > most) victim = v, most = c;
    }
    ASSERT_GT(victim, 0) << "no viewer relays: the owner fed all twenty itself";
    std::set<int> orphans;
    for (const auto& c : net.node(victim).router->children(kStream)) {
      orphans.insert(net.indexOf(c));
    }
    net.Kill(victim);
    auto killed = net.elapsed();
    // Its neighbours forget it at once: as parent, as child and as candidate.
    const PeerId& dead = net.id(victim);
    for (int v = 0; v <= kViewers; v++) {
      if (v == victim) continue;
      auto& r = *net.node(v).router;
      EXPECT_TRUE(r.parent(kStream) != dead) << "viewer " << v << " keeps the dead parent";
      EXPECT_FALSE(r.children(kStream).count(dead)) << "node " << v << " keeps the dead child";
      EXPECT_TRUE(r.pendingParent(kStream) != std::optional(dead))
          << "viewer " << v << " still waits for the dead candidate";
    }
    uint64_t after_kill = net.lastSeq() + 1;
    ASSERT_TRUE(run(60s,
                    [&] {
                      for (int o : orphans) {
                        if (net.node(o).router->parent(kStream).empty() ||
                            net.Received(o, after_kill, UINT64_MAX) == 0)
                          return false;
                      }
                      return true;
                    }))
        << "the orphans of viewer " << victim
        << " were not re-attached and fed within a simulated minute";
    auto repair = net.elapsed() - killed;
    net.CheckRooted("repaired");

    // The repaired tree carries the stream to every viewer left.
    uint64_t again = net.lastSeq() + 1;
    run(10s, [&] { return net.lastSeq() >= again + 99; });
    run(2s, [] { return false; });
    for (int v = 1; v <= kViewers; v++) {
      if (v == victim) continue;
      EXPECT_GE(net.Received(v, again, again + 99), 99u)
          << "viewer " << v << " of 100 slices after the repair";
    }
    std::cout << "[ memory ] " << topo.name << ": tree formed in " << Seconds(formed) << " s, "
              << orphans.size() << " orphans of viewer " << victim << " re-attached and fed "
              << Seconds(repair) << " s after the kill (simulated)\n";
  }
}

}  // namespace
}  // namespace corvex::relay::network::pubsub
