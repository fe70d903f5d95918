// One owner and its viewers in memory: RevaDid routers joined by the engine's own peer
// queues, with a small stand-in for the engine between them (the seen cache, local
// delivery, then the router's Publish and HandleRPC, as the engine orders them) and one
// simulated clock for every router. Time moves in 50 ms steps, each router's heartbeat
// falls once a simulated second at its own phase, and the owner publishes live slices of
// the sizes the media server cuts. A simulated minute takes a second or two.
//
// Besides the routers, a net may hold foreign peers: peers that run no router of ours,
// whose side is a pair of functions (what they answer to an RPC, and what they send once a
// simulated second). Nodes link to them and announce the topic to them as to any viewer.
//
// A node may be held up (as a stopped process is): it runs no heartbeat and reads nothing,
// so what its neighbours queue for it waits in their queues (and what does not fit is
// dropped, as a full queue drops it), to be read once the node goes on (see Release).
//
// Counted for each node: the bytes of the RPCs it read, the first time each sequence
// number reached its subscriber and the copies its seen cache turned away; for each
// foreign peer, the bytes each node queued for it.
//
// Test code only: one thread drives a MemNet.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "relay/network/pubsub/revadid_test_util.h"

namespace corvex::relay::network::pubsub::testutil {

// Who links to whom: each viewer i links to the owner when `owner_link(i)` and to up to
// four earlier viewers picked at random.
struct Topology {
  const char* name;
  bool (*owner_link)(int viewer);
};

struct MemNetOptions {
  std::string stream = "0xmemowner";
  int viewers = 20;
  uint32_t seed = 11;
  // A 2,000,000-byte segment as the media server slices it.
  std::vector<size_t> slices = {921600, 921600, 156800};
  // Whether the routers know where a segment starts (its first slice).
  bool segment_starts = false;
};

struct SimNode {
  std::unique_ptr<BenchRouter> router;
  bool alive = true;
  bool held = false;
  sync::Duration phase{};                    // of its heartbeat within each simulated second
  std::set<std::string> seen;                // message IDs, as the engine's seen cache holds them
  std::set<uint64_t> got;                    // sequence numbers delivered to the local subscriber
  std::map<uint64_t, sync::Duration> first;  // when each number reached the subscriber
  uint64_t rx_bytes = 0;                     // of the RPCs the node read
  uint64_t duplicates = 0;                   // messages the seen cache turned away
  std::deque<std::pair<PeerId, RPCPtr>> backlog;  // read after a hold-up, oldest first
};

// A peer that runs no router of ours. `answer` is handed each RPC a node sent it (with
// the node's index) and returns what it sends that node back; `tick` is asked once a
// simulated second, for each node it is linked to, what it sends that node.
struct ForeignPeer {
  PeerId id = NewPeerId();
  std::function<std::vector<pb::RPC>(int node, const RPC& in)> answer;
  std::function<std::vector<pb::RPC>(int node)> tick;
  std::set<int> links;
  std::map<int, uint64_t> queued_bytes;  // by node: what it queued for this peer
};

class MemNet {
 public:
  explicit MemNet(const Topology& topo, MemNetOptions o = {}) : o_(std::move(o)) {
    const int viewers = o_.viewers;
    nodes_.resize(static_cast<size_t>(viewers) + 1);
    for (int i = 0; i <= viewers; i++) {
      auto& n = nodes_[i];
      n.router = std::make_unique<BenchRouter>(
          i == 0 ? o_.stream : "0xmemviewer" + std::to_string(i), &clock_);
      if (o_.segment_starts) {
        const size_t per = o_.slices.size();
        n.router->SetCatchUpStart([per](const pb::Message& m) {
          auto s = LiveSeq(m.GetSeqno());
          return s && *s % per == 1 % per;
        });
      }
      n.router->admitted = [this, i](const MessagePtr& m) { Admit(i, m); };
      n.router->topics.insert(o_.stream);
      n.router->Join(o_.stream);
      n.phase = std::chrono::milliseconds(i * 7 * 50 % 1000);
      index_[n.router->me] = i;
    }
    std::mt19937 rng(o_.seed);
    for (int v = 1; v <= viewers; v++) {
      if (topo.owner_link(v)) Link(0, v);
      for (int k = 0; k < 4 && v > 1; k++) Link(v, 1 + static_cast<int>(rng() % (v - 1)));
    }
  }

  MemNet(const MemNet&) = delete;
  MemNet& operator=(const MemNet&) = delete;

  int viewers() const { return o_.viewers; }
  const std::string& stream() const { return o_.stream; }
  SimNode& node(int i) { return nodes_[i]; }
  const PeerId& id(int i) const { return nodes_[i].router->me; }
  int indexOf(const PeerId& p) const {
    auto it = index_.find(p);
    return it == index_.end() ? -1 : it->second;
  }
  sync::Duration elapsed() const { return elapsed_; }
  uint64_t lastSeq() const { return seq_; }
  // When the owner published each number, and the bytes of all it published.
  sync::Duration publishedAt(uint64_t seq) const { return published_.at(seq); }
  uint64_t payloadBytes(uint64_t first, uint64_t last) const {
    uint64_t sum = 0;
    for (uint64_t s = first; s <= last && s <= seq_; s++) sum += SliceSize(s);
    return sum;
  }
  size_t SliceSize(uint64_t seq) const { return o_.slices[seq % o_.slices.size()]; }

  // The owner publishes the next slice.
  void Publish() {
    auto m = std::make_shared<pb::Message>();
    auto& owner = nodes_[0];
    m->from = owner.router->me.bytes();
    m->seqno = Seqno(++seq_);
    m->topicIDs = {o_.stream};
    m->data = pb::Bytes(SliceSize(seq_), static_cast<uint8_t>(seq_));
    published_[seq_] = elapsed_;
    owner.seen.insert(DefaultMsgIdFn(*m));
    owner.router->Publish(Msg(m, owner.router->me));
    Pump();
  }

  // One step of simulated time: heartbeats that fall in it, then their traffic.
  void Step() {
    clock_ += kStep;
    elapsed_ += kStep;
    auto second = elapsed_ % std::chrono::seconds(1);
    for (auto& n : nodes_) {
      if (n.alive && !n.held && n.phase == second) n.router->heartbeat();
    }
    for (int i = 0; i <= o_.viewers; i++) {
      auto& n = nodes_[i];
      for (size_t k = 0; k < kBacklogPerStep && !n.backlog.empty(); k++) {
        auto [from, rpc] = n.backlog.front();
        n.backlog.pop_front();
        Deliver(from, i, rpc);
      }
    }
    if (second == sync::Duration::zero()) {
      for (auto& f : foreign_) {
        if (!f.tick) continue;
        for (int i : f.links) Send(f, i, f.tick(i));
      }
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
      n.router->subscribed[o_.stream].erase(dead.router->me);
      n.router->RemovePeer(dead.router->me);
    }
  }
  // The node stops, and goes on where it stopped: its overdue heartbeat runs first, and
  // what its neighbours queued for it meanwhile is read after, kBacklogPerStep RPCs a step
  // (a resumed process reads its sockets' backlog while its timers fire); what a neighbour
  // sends it meanwhile comes after that neighbour's backlog.
  void Hold(int i) { nodes_[i].held = true; }
  void Release(int i) {
    auto& n = nodes_[i];
    n.held = false;
    for (int k = 0; k <= o_.viewers; k++) {
      if (k == i || !nodes_[k].alive) continue;
      auto q = nodes_[k].router->queues.find(id(i));
      if (q == nodes_[k].router->queues.end()) continue;
      while (auto r = q->second->TryRecv()) n.backlog.emplace_back(id(k), *r);
    }
    n.router->heartbeat();
    Pump();
  }
  static constexpr size_t kBacklogPerStep = 2;

  // A foreign peer, linked to the nodes given; its index.
  size_t AddForeign(ForeignPeer f, const std::set<int>& links) {
    foreign_.push_back(std::move(f));
    auto& peer = foreign_.back();
    foreignIndex_[peer.id] = foreign_.size() - 1;
    for (int i : links) {
      peer.links.insert(i);
      auto& r = *nodes_[i].router;
      r.queues[peer.id] = std::make_shared<PeerQueue>(kDefaultPeerOutboundQueueSize);
      r.subscribed[o_.stream].insert(peer.id);
      r.AddPeer(peer.id, RevaDidID);
    }
    return foreign_.size() - 1;
  }
  ForeignPeer& foreign(size_t f) { return foreign_[f]; }

  // Every live node has at most four children.
  void CheckFanOut(const char* when) {
    for (int i = 0; i <= o_.viewers; i++) {
      if (!nodes_[i].alive) continue;
      auto kids = nodes_[i].router->children(o_.stream).size();
      ASSERT_LE(kids, 4u) << when << ": node " << i << " has " << kids << " children";
    }
  }
  // Once the network is quiet, parents and children agree, and every live viewer reaches
  // the owner through its parents, without a loop.
  void CheckRooted(const char* when) {
    for (int i = 0; i <= o_.viewers; i++) {
      if (!nodes_[i].alive) continue;
      for (const auto& c : nodes_[i].router->children(o_.stream)) {
        if (foreignIndex_.count(c)) continue;
        int k = indexOf(c);
        ASSERT_TRUE(k >= 0 && nodes_[k].alive) << when << ": node " << i << " keeps a dead child";
        EXPECT_EQ(nodes_[k].router->parent(o_.stream), id(i))
            << when << ": node " << i << " counts viewer " << k << " as its child, which "
            << "does not count it as its parent";
      }
    }
    for (int v = 1; v <= o_.viewers; v++) {
      if (!nodes_[v].alive) continue;
      int at = v;
      for (int hops = 0; at != 0; hops++) {
        ASSERT_LE(hops, o_.viewers) << when << ": the parents of viewer " << v << " form a loop";
        const PeerId up_id = nodes_[at].router->parent(o_.stream);
        ASSERT_FALSE(foreignIndex_.count(up_id))
            << when << ": viewer " << at << " (above viewer " << v << ") has a foreign parent";
        int up = indexOf(up_id);
        ASSERT_GE(up, 0) << when << ": viewer " << at << " (above viewer " << v
                         << ") has no parent";
        ASSERT_TRUE(nodes_[up].alive) << when << ": viewer " << at << " keeps a dead parent";
        at = up;
      }
    }
  }
  bool AllAttached(const std::set<int>& skip = {}) {
    for (int v = 1; v <= o_.viewers; v++) {
      if (nodes_[v].alive && !skip.count(v) && nodes_[v].router->parent(o_.stream).empty())
        return false;
    }
    return true;
  }
  // How many of the sequence numbers first..last the viewer received.
  size_t Received(int v, uint64_t first, uint64_t last) {
    auto& got = nodes_[v].got;
    return static_cast<size_t>(std::distance(got.lower_bound(first), got.upper_bound(last)));
  }
  // The longest a number of first..last took from its publication to the viewer's
  // subscriber; a number it never got counts from its publication to now.
  sync::Duration Latest(int v, uint64_t first, uint64_t last) {
    sync::Duration worst{};
    for (uint64_t s = first; s <= last && s <= seq_; s++) {
      auto it = nodes_[v].first.find(s);
      auto at = it == nodes_[v].first.end() ? elapsed_ : it->second;
      worst = std::max(worst, at - published_.at(s));
    }
    return worst;
  }

  static constexpr sync::Duration kStep = std::chrono::milliseconds(50);

 private:
  void Link(int a, int b) {
    if (a == b || nodes_[a].router->queues.count(id(b))) return;
    for (auto [x, y] : {std::pair{a, b}, std::pair{b, a}}) {
      auto& r = *nodes_[x].router;
      r.queues[id(y)] = std::make_shared<PeerQueue>(kDefaultPeerOutboundQueueSize);
      // Viewers subscribe and announce it; the owner has only joined its own topic.
      if (y != 0) r.subscribed[o_.stream].insert(id(y));
      r.AddPeer(id(y), RevaDidID);
    }
  }

  // What a foreign peer sends a node, read by the node in the next round of Pump.
  void Send(ForeignPeer& f, int node, std::vector<pb::RPC> rpcs) {
    for (auto& r : rpcs) {
      auto in = std::make_shared<RPC>();
      static_cast<pb::RPC&>(*in) = std::move(r);
      fromForeign_.emplace_back(&f, node, std::move(in));
    }
  }

  // Hands over everything queued, round after round, until the network is quiet.
  void Pump() {
    for (int round = 0; round < 10000; round++) {
      std::vector<std::tuple<int, int, RPCPtr>> batch;
      std::vector<std::tuple<ForeignPeer*, int, RPCPtr>> foreign;
      std::swap(foreign, fromForeign_);
      for (int i = 0; i <= o_.viewers; i++) {
        if (!nodes_[i].alive || nodes_[i].held) continue;
        for (auto& [peer, q] : nodes_[i].router->queues) {
          if (auto f = foreignIndex_.find(peer); f != foreignIndex_.end()) {
            auto& fp = foreign_[f->second];
            while (auto r = q->TryRecv()) {
              fp.queued_bytes[i] += (*r)->Size();
              if (fp.answer) Send(fp, i, fp.answer(i, **r));
            }
            continue;
          }
          int to = indexOf(peer);
          if (nodes_[to].held) continue;
          while (auto r = q->TryRecv()) batch.emplace_back(i, to, *r);
        }
      }
      if (batch.empty() && foreign.empty() && fromForeign_.empty()) return;
      for (auto& [from, to, rpc] : batch) {
        auto& b = nodes_[to].backlog;
        if (std::any_of(b.begin(), b.end(), [&](const auto& e) { return e.first == id(from); })) {
          b.emplace_back(id(from), rpc);
        } else {
          Deliver(id(from), to, rpc);
        }
      }
      for (auto& [f, to, rpc] : foreign) Deliver(f->id, to, rpc);
    }
    FAIL() << "the network never went quiet";
  }

  // What the engine does with an RPC from a peer: each message the router takes through
  // the seen cache to the subscriber and the router, then the control part to the router.
  void Deliver(const PeerId& sender, int to, const RPCPtr& rpc) {
    auto& n = nodes_[to];
    if (!n.alive) return;
    n.rx_bytes += rpc->Size();
    if (!n.router->AcceptFrom(sender)) return;
    for (const auto& m : rpc->publish) {
      auto msg = Msg(m, sender);
      if (n.router->AcceptMessage(*msg)) Admit(to, msg);
    }
    if (rpc->control) {
      auto in = std::make_shared<RPC>(*rpc);
      in->from = sender;
      n.router->HandleRPC(in);
    }
  }

  // A message the node's router takes: the seen cache, the subscriber, then the router.
  void Admit(int to, const MessagePtr& msg) {
    auto& n = nodes_[to];
    if (!n.seen.insert(DefaultMsgIdFn(**msg)).second) {
      n.duplicates++;
      return;
    }
    if (auto s = LiveSeq((*msg)->GetSeqno())) {
      n.got.insert(*s);
      n.first.emplace(*s, elapsed_);
    }
    n.router->Publish(msg);
  }

  MemNetOptions o_;
  sync::TimePoint clock_ = std::chrono::steady_clock::now();
  sync::Duration elapsed_{};
  uint64_t seq_ = 0;
  std::map<uint64_t, sync::Duration> published_;
  std::vector<SimNode> nodes_;
  std::map<PeerId, int> index_;
  std::deque<ForeignPeer> foreign_;  // a deque: fromForeign_ points into it
  std::map<PeerId, size_t> foreignIndex_;
  std::vector<std::tuple<ForeignPeer*, int, RPCPtr>> fromForeign_;
};

}  // namespace corvex::relay::network::pubsub::testutil
