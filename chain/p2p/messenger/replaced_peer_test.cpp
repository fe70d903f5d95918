// A peer replaced by a second connection with its key while its receive thread is inside
// a handler (discovery on channel 8, a port notice on channel 11), driven step by step
// through a latch in front of the real handler: the node neither aborts nor hangs, the
// replacing connection is added and carries traffic both ways. Also: two nodes that dial
// each other at the same instant keep one and the same connection, and a port notice
// from a seed leaves the configured seed list as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chain/p2p/messenger/messenger_test_util.h"
#include "chain/p2p/messenger/peer_discovery_message.h"
#include "chain/p2p/messenger/seed_peer_connector.h"
#include "platform/sync/chan.h"
#include "platform/sync/task_group.h"

namespace corvex::p2p::messenger {
namespace {

// In front of a real handler. Armed, it holds the receive thread of the next message on
// its channel until Release, optionally with a strong reference to the sending peer taken
// before the hold and dropped after the real handler returned: if the peer was replaced
// meanwhile, that is its last reference, let go on the peer's own receive thread.
class Latch : public MessageHandler {
 public:
  explicit Latch(std::shared_ptr<MessageHandler> inner) : inner_(std::move(inner)) {}

  void Arm(peer::PeerTable* table, bool holdSender) {
    table_ = table;
    holdSender_ = holdSender;
    armed_ = true;
  }
  // The peer whose receive thread is held, once it is.
  std::weak_ptr<peer::Peer> WaitEntered() {
    auto got = entered_.RecvFor(sync::Context(), 30s);
    return got ? *got : std::weak_ptr<peer::Peer>();
  }
  void Release() { release_.TrySend(true); }
  bool WaitReturned() { return returned_.RecvFor(sync::Context(), 30s).has_value(); }

  Status HandleMessage(const types::Message& m) override {
    if (!armed_.exchange(false)) return inner_->HandleMessage(m);
    std::shared_ptr<peer::Peer> held = table_->GetPeer(m.PeerID);
    entered_.TrySend(held);
    if (!holdSender_) held.reset();
    (void)release_.RecvFor(sync::Context(), 60s);
    Status st = inner_->HandleMessage(m);
    held.reset();
    returned_.TrySend(true);
    return st;
  }
  Expected<common::Bytes> EncodeMessage(const std::any& message) override {
    return inner_->EncodeMessage(message);
  }
  std::vector<common::ChannelIDEnum> GetChannelIDs() override { return inner_->GetChannelIDs(); }
  Expected<types::Message> ParseMessage(const std::string& peerID, common::ChannelIDEnum ch,
                                        std::span<const uint8_t> b) override {
    return inner_->ParseMessage(peerID, ch, b);
  }

 private:
  std::shared_ptr<MessageHandler> inner_;
  peer::PeerTable* table_ = nullptr;
  bool holdSender_ = false;
  std::atomic<bool> armed_{false};
  sync::Chan<std::weak_ptr<peer::Peer>> entered_{1};
  sync::Chan<bool> release_{1}, returned_{1};
};

// Ends the test binary, naming the steps, when they have not finished within the bound:
// a deadlock would otherwise hold the test until ctest's own limit and say nothing. The
// bound lies above the sum of the steps' own bounds, so only a call that never returns
// trips it.
class DeadlockGuard {
 public:
  explicit DeadlockGuard(std::string steps) {
    EXPECT_TRUE(tasks_.Go([this, steps = std::move(steps)] {
      if (!done_.RecvFor(sync::Context(), kBound)) {
        std::fprintf(stderr, "%s: no progress within %lld s (a deadlock)\n", steps.c_str(),
                     static_cast<long long>(kBound.count()));
        std::abort();
      }
    }));
  }
  ~DeadlockGuard() { done_.TrySend(true); }
  DeadlockGuard(const DeadlockGuard&) = delete;
  DeadlockGuard& operator=(const DeadlockGuard&) = delete;

 private:
  static constexpr std::chrono::seconds kBound{240};
  sync::Chan<bool> done_{1};
  sync::TaskGroup tasks_;  // after done_: joined first
};

// Fast options without the pulse and the seed check: such a node dials its seeds once, at
// start. With the fast periods a slow handshake would otherwise let the pulse (which redials
// the seeds while the table is empty) dial the same seed a second time, and the two ends may
// keep different ones of the two connections; the pulse's own discovery traffic would also
// reach the latch.
MessengerOptions QuietOptions(const testkit::TempDir& dir, const std::string& name) {
  auto o = FastOptions(dir, name);
  o.timings.pulse = 600s;
  o.timings.lowConnectivityCheck = 600s;
  return o;
}

// Options that put a latch in front of the discovery and NAT handlers.
struct Latched {
  std::shared_ptr<Latch> discovery, nat;
  MessengerOptions Options(const testkit::TempDir& dir, const std::string& name) {
    auto o = QuietOptions(dir, name);
    o.interpose = [this](std::shared_ptr<MessageHandler> h) -> std::shared_ptr<MessageHandler> {
      auto ids = h->GetChannelIDs();
      if (ids == std::vector<common::ChannelIDEnum>{common::ChannelIDPeerDiscovery}) {
        return discovery = std::make_shared<Latch>(std::move(h));
      }
      if (ids == std::vector<common::ChannelIDEnum>{common::ChannelIDNATMapping}) {
        return nat = std::make_shared<Latch>(std::move(h));
      }
      return h;
    };
    return o;
  }
  Latch& For(common::ChannelIDEnum ch) {
    return ch == common::ChannelIDNATMapping ? *nat : *discovery;
  }
};

// What a remote node sends to make the handler of `ch` call into the peer table and the
// discovery manager: a discovery reply naming a peer the node knows (looked up, not
// dialled), or a port notice.
types::Message TableTouchingMessage(common::ChannelIDEnum ch, const std::string& knownID) {
  types::Message m;
  m.ChannelID = ch;
  if (ch == common::ChannelIDNATMapping) {
    m.Content = NATMappingMessage{30001};
  } else {
    PeerDiscoveryMessage reply{.Type = peerAddressesReplyType};
    reply.Addresses.push_back({knownID, *netutil::NewNetAddressString("127.0.0.1:7001")});
    m.Content = reply;
  }
  return m;
}

// A text on channel 7 from one node reaches the other, from the sender's ID.
bool Carries(TestNode& from, TestNode& to, const std::string& text) {
  types::Message m{"", common::ChannelIDTransaction, text};
  if (!WaitFor([&] { return from.m->Send(to.m->ID(), m); }, 30s)) return false;
  return WaitFor([&] { return !to.inbox->From(text).empty(); }, 30s) &&
         to.inbox->From(text)[0] == from.m->ID();
}

// Each node's peer for the other is one and the same connection (one side's local end is
// the other's remote end): the traffic between them goes where the test expects it.
bool Joined(TestNode& x, TestNode& y) {
  auto px = x.m->peerTable()->GetPeer(y.m->ID());
  auto py = y.m->peerTable()->GetPeer(x.m->ID());
  if (!px || !py) return false;
  auto* cx = px->GetConnection()->GetNetconn();
  auto* cy = py->GetConnection()->GetNetconn();
  return cx->LocalAddr() == cy->RemoteAddr() && cx->RemoteAddr() == cy->LocalAddr();
}

class ReplacedPeerTest : public LiveNodesTest {};

struct Case {
  const char* name;
  common::ChannelIDEnum channel;
  // Whether the held receive thread keeps the last reference to its peer (it is let go
  // on that thread), or the replacing side lets it go while the thread waits, after which
  // the handler calls the peer table.
  bool holdSender;
};

TEST_F(ReplacedPeerTest, PeerReplacedWhileItsReceiveThreadIsInAHandler) {
  const Case cases[] = {
      {"discovery reply, last reference on the receive thread", common::ChannelIDPeerDiscovery,
       true},
      {"discovery reply, let go by the replacing side", common::ChannelIDPeerDiscovery, false},
      {"port notice, last reference on the receive thread", common::ChannelIDNATMapping, true},
      {"port notice, let go by the replacing side", common::ChannelIDNATMapping, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(round++);
    Latched latched;
    auto opts = latched.Options(dir_, "a" + tag);
    auto a = StartNode(dir_, "a" + tag, {}, &opts);
    ASSERT_TRUE(a);
    const auto key = crypto::GenerateKeyPair()->first;
    auto quiet = QuietOptions(dir_, "b" + tag);
    auto b = StartNodeWithKey(dir_, "b" + tag, {a->Address()}, key, &quiet);
    ASSERT_TRUE(b);
    const std::string id = b->m->ID();
    ASSERT_TRUE(WaitFor([&] { return Joined(*a, *b); })) << "step 1: the first connection";

    auto& latch = latched.For(c.channel);
    latch.Arm(a->m->peerTable(), c.holdSender);
    ASSERT_TRUE(b->m->Send(a->m->ID(), TableTouchingMessage(c.channel, id)));
    std::weak_ptr<peer::Peer> old = latch.WaitEntered();
    ASSERT_FALSE(old.expired()) << "step 2: the handler was never entered";

    // A second connection with the same key replaces the peer while the handler waits.
    std::optional<DeadlockGuard> guard;
    guard.emplace(std::string(c.name) + ", steps 3 to 5");
    auto quiet2 = QuietOptions(dir_, "b2" + tag);
    auto b2 = StartNodeWithKey(dir_, "b2" + tag, {a->Address()}, key, &quiet2);
    ASSERT_TRUE(b2);
    // Replaced by b2's connection, and by nothing else.
    ASSERT_TRUE(WaitFor([&] {
      auto now = a->m->peerTable()->GetPeer(id);
      return now && now != old.lock() && Joined(*a, *b2);
    })) << "step 3: the second connection never replaced the first";
    if (!c.holdSender) {
      // The table let the old peer go while its thread is still held: its connection is
      // being closed now, and waits for the handler.
      ASSERT_TRUE(WaitFor([&] { return old.expired(); }, 30s))
          << "step 3: the replaced peer was not let go while its handler ran";
    }
    latch.Release();
    ASSERT_TRUE(latch.WaitReturned()) << "step 4: the handler never returned (a deadlock)";
    EXPECT_TRUE(WaitFor([&] { return old.expired(); })) << "step 5: the old peer was kept";
    guard.reset();

    // The replacing connection was added and started: traffic both ways.
    EXPECT_TRUE(Carries(*a, *b2, "to the survivor " + tag)) << "step 6";
    EXPECT_TRUE(Carries(*b2, *a, "from the survivor " + tag)) << "step 7";
    b2.reset();
    b.reset();
    a.reset();
  }
}

// A seed peer replaced by a second dial to the seed while the old one's receive thread is
// held in the discovery handler, which then asks the manager for the node's ID.
TEST_F(ReplacedPeerTest, SeedPeerReplacedWhileItsReceiveThreadIsInAHandler) {
  auto seed = StartNode(dir_, "seed", {});
  ASSERT_TRUE(seed);
  Latched latched;
  auto opts = latched.Options(dir_, "a");
  auto a = StartNode(dir_, "a", {seed->Address()}, &opts);
  ASSERT_TRUE(a);
  const std::string id = seed->m->ID();
  ASSERT_TRUE(WaitFor([&] { return Joined(*a, *seed) && a->m->discMgr()->isSeedPeer(id); }))
      << "step 1: the seed connected";

  latched.discovery->Arm(a->m->peerTable(), false);
  ASSERT_TRUE(seed->m->Send(a->m->ID(), TableTouchingMessage(common::ChannelIDPeerDiscovery, id)));
  std::weak_ptr<peer::Peer> old = latched.discovery->WaitEntered();
  ASSERT_FALSE(old.expired()) << "step 2: the handler was never entered";

  std::optional<DeadlockGuard> guard;
  guard.emplace("the seed peer replaced, steps 3 to 6");
  std::atomic<int> dialled{-1};
  sync::TaskGroup dial;
  EXPECT_TRUE(dial.Go([&] {
    auto [p, st] = a->m->discMgr()->connectToOutboundPeer(
        *netutil::NewNetAddressString(seed->Address()), true);
    dialled = st ? 1 : 0;
  }));
  ASSERT_TRUE(WaitFor([&] {
    auto now = a->m->peerTable()->GetPeer(id);
    return now && now != old.lock();
  })) << "step 3: the second dial never replaced the seed peer";
  // The old peer's last reference is its entry among the seed peers: the dial lets it go
  // while the handler still waits. The handler is released only then, so that it asks
  // the manager for the node's ID while the dial waits for the old connection's threads:
  // a dial that let the peer go under the manager's lock would hold the handler for ever.
  ASSERT_TRUE(WaitFor([&] { return old.expired(); }, 30s))
      << "step 4: the dial never let the old seed peer go";
  latched.discovery->Release();
  ASSERT_TRUE(latched.discovery->WaitReturned()) << "step 5: the handler never returned";
  ASSERT_TRUE(dial.WaitFor(30s)) << "step 6: the dial never returned (a deadlock)";
  EXPECT_EQ(dialled.load(), 1);
  guard.reset();
  // The seed's half of the dial may still be finishing its handshake.
  ASSERT_TRUE(WaitFor([&] { return Joined(*a, *seed); }, 30s))
      << "step 7: the two sides kept different connections";
  EXPECT_TRUE(Carries(*a, *seed, "to the seed")) << "step 7";
  EXPECT_TRUE(Carries(*seed, *a, "from the seed")) << "step 8";
}

// A seed's port notice changes the address of that peer, and of nothing else: the seed
// list still holds the address configured, which stays a seed address.
TEST_F(ReplacedPeerTest, PortNoticeFromASeedLeavesTheSeedListAlone) {
  auto seed = StartNode(dir_, "seed", {});
  ASSERT_TRUE(seed);
  auto a = StartNode(dir_, "a", {seed->Address()});
  ASSERT_TRUE(a);
  const std::string id = seed->m->ID();
  ASSERT_TRUE(WaitFor([&] { return a->m->PeerExists(id) && seed->m->PeerExists(a->m->ID()); }))
      << "step 1: the seed connected";
  auto configured = *netutil::NewNetAddressString(seed->Address());
  auto* connector = a->m->discMgr()->seedPeerConnector();
  ASSERT_TRUE(connector->isASeedPeer(*configured));

  types::Message notice;
  notice.ChannelID = common::ChannelIDNATMapping;
  notice.Content = NATMappingMessage{30001};
  ASSERT_TRUE(seed->m->Send(a->m->ID(), notice));
  ASSERT_TRUE(WaitFor([&] {
    auto urls = a->m->PeerURLs(false);
    return urls == std::vector<std::string>{"127.0.0.1:30001"};
  })) << "step 2: the peer's address never took the new port";
  EXPECT_TRUE(connector->isASeedPeer(*configured)) << "the configured seed was rewritten";
  EXPECT_FALSE(connector->isASeedPeer(**netutil::NewNetAddressString("127.0.0.1:30001")));
  auto p = a->m->peerTable()->GetPeer(id);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->NetAddress()->String(), "127.0.0.1:30001");
  EXPECT_TRUE(p->IsSeed());
}

// Two nodes dial each other at the same instant, again and again: each time both keep the
// same connection (one side's local end is the other's remote end), and it carries
// traffic both ways.
TEST_F(ReplacedPeerTest, CrossedDialsKeepOneAndTheSameConnection) {
  auto a = StartNode(dir_, "a", {});
  auto b = StartNode(dir_, "b", {});
  ASSERT_TRUE(a && b);
  const std::string ida = a->m->ID(), idb = b->m->ID();
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      sync::Context go;
      sync::CancelFunc start;
      std::tie(go, start) = sync::WithCancel(sync::Context());
      sync::TaskGroup dials;
      EXPECT_TRUE(dials.Go([&] {
        go.Wait();
        a->m->discMgr()->connectToOutboundPeer(*netutil::NewNetAddressString(b->Address()), true);
      }));
      EXPECT_TRUE(dials.Go([&] {
        go.Wait();
        b->m->discMgr()->connectToOutboundPeer(*netutil::NewNetAddressString(a->Address()), true);
      }));
      start();
      ASSERT_TRUE(dials.WaitFor(60s)) << "the dials never returned";
    }
    // The other side's half of a dial may still be finishing its handshake: wait until
    // both tables settle on one connection.
    std::shared_ptr<peer::Peer> pa, pb;
    auto same = [&] {
      pa = a->m->peerTable()->GetPeer(idb);
      pb = b->m->peerTable()->GetPeer(ida);
      return pa && pb &&
             pa->GetConnection()->GetNetconn()->LocalAddr() ==
                 pb->GetConnection()->GetNetconn()->RemoteAddr() &&
             pa->GetConnection()->GetNetconn()->RemoteAddr() ==
                 pb->GetConnection()->GetNetconn()->LocalAddr();
    };
    ASSERT_TRUE(WaitFor(same, 30s)) << "the two sides kept different connections (or none)";
    const std::string r = std::to_string(round);
    EXPECT_TRUE(Carries(*a, *b, "a to b " + r));
    EXPECT_TRUE(Carries(*b, *a, "b to a " + r));
    // Both let the connection go for the next round.
    a->m->peerTable()->DeletePeer(idb);
    b->m->peerTable()->DeletePeer(ida);
    pa->Stop();
    pb->Stop();
  }
}

}  // namespace
}  // namespace corvex::p2p::messenger
