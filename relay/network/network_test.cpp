// One Network in this process on 127.0.0.1: its topic caches on both instances (joined once,
// the own topic kept, a topic that cannot close kept working), the operations after Stop,
// and the directory reader's filtering and queueing, fed through a real directory client's
// queue and dialling a listener that never answers.
#include "relay/network/network.h"

#include <gtest/gtest.h>

#include <atomic>

#include "relay/common/log_test_util.h"
#include "relay/network/log.h"
#include "relay/network/network_test_util.h"
#include "relay/network/pubsub/engine_test_util.h"

namespace corvex::relay::network {
namespace {

using namespace std::chrono_literals;
using pubsub::testutil::Eventually;

// Drives a started Network through its public calls and judges it by captured log lines, the
// engines' topic state, delivered messages and accepted connections. Fixture owns the Network and
// what it is built from, and stops it at the end of a test. The topic test runs one script over
// the mesh and live instances through the Side table. The directory test sends messages into the
// client's channel, which the Network's reader takes from, while SilentListener keeps dials
// pending so that the queue fills predictably.
constexpr const char* kOwn = "0x00000000000000000000000000000000000000aa";

struct Fixture {
  Fixture() {
    testutil::EnsureIdentity();
    testutil::Configure(cfg, testutil::DeadBootstrap());
    (void)Log();  // the level of a name is set on its existing loggers
    // The level belongs to the process, not to this Network, so the destructor sets it to kInfo
    // for later tests.
    common::SetLoggerLevel("Network", common::Level::kDebug);
    dozize::client::Options dopts;
    dopts.config = &cfg;
    dopts.bus = &bus;
    client = std::make_shared<dozize::client::Dozize>("", kOwn, nullptr, dopts);
    NetworkOptions o;
    o.config = &cfg;
    o.nat = testutil::NoGateway();
    o.dozize = [c = client] { return c; };
    net = NewNetwork(sync::Context(), kOwn, o);
    net->Start();
  }
  ~Fixture() {
    // Stop may run a second time here, after a test that has already called it, so it has to
    // tolerate a repeated call.
    net->Stop();
    net.reset();
    common::SetLoggerLevel("Network", common::Level::kInfo);
  }
  // Counts messages, not occurrences: a message that holds the part twice adds one.
  size_t Count(const std::string& part) {
    size_t n = 0;
    for (const auto& m : log.Messages()) n += m.find(part) != std::string::npos;
    return n;
  }
  bool Logged(const std::string& part) { return Count(part) > 0; }

  // Declaration order matters: log exists before the constructor body starts anything, and cfg and
  // bus, which are handed over by pointer, outlive client and net because members are destroyed in
  // reverse order.
  common::testutil::CapturedLog log;
  config::Reader cfg;
  event::EventBus bus;
  std::shared_ptr<dozize::client::Dozize> client;
  std::shared_ptr<Network> net;
};

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// On a timeout this records a failure and returns an empty string, so the caller's comparison with
// its expected text fails too instead of dereferencing a missing message.
std::string NextData(pubsub::Subscription& s, const char* step) {
  auto [ctx, cancel] = sync::WithTimeout(sync::Context(), 30s);
  auto m = s.Next(ctx);
  cancel();
  EXPECT_TRUE(m) << step << ": nothing delivered";
  return m ? pubsub::testutil::DataOf(**m) : "";
}

TEST(Network, StartLogsTheHostAndAnnouncesTheStackAddresses) {
  Fixture f;
  EXPECT_TRUE(f.Logged("Host created. We are:" + f.net->ID().ToString() + "[/ip4/"));
  EXPECT_EQ(f.net->Addr(), f.net->host()->Addrs());
  // The wildcard listener is announced as addresses a peer can dial.
  for (const auto& a : f.net->Addr()) {
    EXPECT_EQ(a.ToString().find("/ip4/0.0.0.0/"), std::string::npos) << a.ToString();
  }
  EXPECT_EQ(f.net->StreamID(), kOwn);
  // The failed dial may be logged after Start has returned, so the log is polled.
  ASSERT_TRUE(Eventually([&] { return f.Logged("Failed to connect to bootstrap node {"); }))
      << "the unreachable bootstrap peer is reported";
}

// Both instances, through the Network's names for them.
struct Side {
  const char* name;
  std::function<void(Network&, const std::string&, const std::string&)> publish;
  std::function<Expected<std::shared_ptr<pubsub::Subscription>>(Network&, const std::string&)>
      subscribe;
  std::function<void(Network&, const std::string&)> leave;
  std::function<pubsub::PubSub*(Network&)> engine;
};

// Both rows run on one Network with the same topic names. "a" and "b" are still joined on the mesh
// engine when the live row begins, so the row works only if the two instances keep their topics
// apart.
const Side kSides[] = {
    {"mesh", [](Network& n, const std::string& t, const std::string& d) { n.Publish(t, Bytes(d)); },
     [](Network& n, const std::string& t) { return n.Subscribe(t); },
     [](Network& n, const std::string& t) { n.Leave(t); }, [](Network& n) { return n.mesh(); }},
    {"live",
     [](Network& n, const std::string& t, const std::string& d) { n.LivePublish(t, Bytes(d)); },
     [](Network& n, const std::string& t) { return n.RevaDidscribe(t); },
     [](Network& n, const std::string& t) { n.LiveLeave(t); }, [](Network& n) { return n.live(); }},
};

TEST(Network, TopicHandlesAreCachedAndLeaveKeepsATopicThatCannotClose) {
  Fixture f;
  for (const auto& side : kSides) {
    SCOPED_TRACE(side.name);
    Network& n = *f.net;
    pubsub::PubSub* engine = side.engine(n);
    // Asks the engine itself by trying to join: a refusal means that the Network holds the topic.
    // If the join succeeds, the probe closes its handle at once, or it would block the Network's
    // own next join of that topic.
    auto joinedInEngine = [&](const std::string& t) {
      auto again = engine->Join(t);
      if (again) {
        EXPECT_TRUE((*again)->Close());
        return false;
      }
      EXPECT_EQ(again.error().message(), "topic already exists");
      return true;
    };
    {
      SCOPED_TRACE("the first publish joins; the second reuses the handle");
      side.publish(n, "a", "1");
      EXPECT_TRUE(joinedInEngine("a"));
      side.publish(n, "a", "2");
      // A second join would have met the engine's "topic already exists" and failed the publish,
      // so a log without that failure shows the handle was reused.
      EXPECT_FALSE(f.Logged("Failed to publish to topic"));
    }
    {
      SCOPED_TRACE("leaving the own stream topic changes nothing");
      EXPECT_TRUE(joinedInEngine(kOwn)) << "joined at start";
      side.leave(n, kOwn);
      EXPECT_TRUE(joinedInEngine(kOwn));
    }
    {
      SCOPED_TRACE("a leave while another subscription is open keeps the topic working");
      auto s1 = side.subscribe(n, "b");
      auto s2 = side.subscribe(n, "b");
      ASSERT_TRUE(s1 && s2);
      (*s1)->Cancel();
      // s2 is still open, so the topic cannot close. The Network has to keep its handle: if it
      // forgot it, the subscribe below would try to join a topic the engine still holds.
      side.leave(n, "b");
      auto s3 = side.subscribe(n, "b");
      ASSERT_TRUE(s3) << s3.error().message();
      side.publish(n, "b", "still here");
      EXPECT_EQ(NextData(**s2, "open subscription"), "still here");
      EXPECT_EQ(NextData(**s3, "new subscription"), "still here");
      EXPECT_FALSE(f.Logged("Failed to publish to topic"));
      (*s2)->Cancel();
      (*s3)->Cancel();
    }
    {
      SCOPED_TRACE("with no subscription left the leave closes and forgets the topic");
      // All earlier subscriptions to "b" are cancelled by now, which is what lets this leave
      // succeed where the previous one could not.
      side.leave(n, "b");
      EXPECT_FALSE(joinedInEngine("b")) << "the engine let go of the topic";
      auto s = side.subscribe(n, "b");
      ASSERT_TRUE(s) << "joined afresh: " << s.error().message();
      side.publish(n, "b", "again");
      EXPECT_EQ(NextData(**s, "after rejoining"), "again");
      (*s)->Cancel();
    }
  }
}

TEST(Network, TopicOperationsFailAfterStop) {
  Fixture f;
  f.net->Stop();
  f.net->Wait();
  auto s = f.net->Subscribe("late");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "context canceled");
  EXPECT_FALSE(f.net->RevaDidscribe("late"));
  f.net->Publish("late", Bytes("x"));
  f.net->LivePublish("late", Bytes("x"));
  // Publish and LivePublish return nothing, so the log is where their failure shows: one identical
  // line from each gives the count of 2.
  EXPECT_EQ(f.Count("Failed to publish to topic: late: context canceled"), 2u);
}

// A listener that accepts and never says a word: a dial to it waits for the host's upgrade
// timeout (10 s), long enough to hold the connectors busy.
class SilentListener {
 public:
  SilentListener() {
    auto l = net::TcpListener::Listen(net::Endpoint{"127.0.0.1", 0});
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    EXPECT_TRUE(tasks_.Go([this] {
      // The loop ends when Accept fails, which the destructor brings about. Accepted connections
      // are stored so that they stay open and their diallers keep waiting.
      while (auto c = listener_->Accept(ctx_)) {
        std::lock_guard lock(mu_);
        conns_.push_back(std::move(*c));
        accepted_++;
      }
    }));
  }
  // Cancelling and closing release a blocked Accept. Waiting comes last, so the task has stopped
  // using the members before they are destroyed.
  ~SilentListener() {
    cancel_();
    listener_->Close();
    tasks_.Wait();
  }
  std::string Addr() const {
    return "/ip4/127.0.0.1/tcp/" + std::to_string(listener_->addr().port);
  }
  int accepted() const { return accepted_.load(); }

 private:
  std::unique_ptr<net::TcpListener> listener_;
  std::mutex mu_;
  std::vector<std::unique_ptr<net::TcpConn>> conns_;
  std::atomic<int> accepted_{0};
  // Must stay declared before ctx_ and cancel_, which are references into this pair.
  std::pair<sync::Context, sync::CancelFunc> cc_ = sync::WithCancel(sync::Context());
  sync::Context& ctx_ = cc_.first;
  sync::CancelFunc& cancel_ = cc_.second;
  sync::TaskGroup tasks_;
};

dozize::proto::Peer DirPeer(std::string addr, std::string id) {
  dozize::proto::Peer p;
  p.network_address = std::move(addr);
  p.network_id = std::move(id);
  return p;
}

// Wraps the peers in a single channel of stream_info. A successful Send means that the reader took
// the message, not that it has finished with it.
void Offer(dozize::client::Dozize& c, std::vector<dozize::proto::Peer> peers, const char* step) {
  auto msg = std::make_shared<dozize::proto::DozizeMessageServer>();
  msg->stream_info.emplace().channels.emplace_back().peers = std::move(peers);
  auto [ctx, cancel] = sync::WithTimeout(sync::Context(), 30s);
  EXPECT_TRUE(c.Ch().Send(ctx, msg)) << step << ": the reader took no message";
  cancel();
}

TEST(Network, DirectoryPeersAreFilteredAndQueuedWithoutWaiting) {
  Fixture f;
  auto other = pubsub::testutil::StartHost();
  ASSERT_TRUE(f.net->host()->Connect(pubsub::testutil::FullAddr(*other)));
  SilentListener silent;
  std::vector<std::string> stalled;
  // 39 IDs: 0 to 3 occupy the four connectors, 4 to 35 fill the 32 queue places, and 36 to 38 find
  // the queue full.
  for (int i = 0; i < 4 + 32 + 3; i++) stalled.push_back(testutil::RandomPeerId());

  {
    SCOPED_TRACE("a message without stream_info is ignored");
    auto [ctx, cancel] = sync::WithTimeout(sync::Context(), 30s);
    // The reader must survive this message, since the Offer that follows needs it to take another.
    EXPECT_TRUE(f.client->Ch().Send(ctx, std::make_shared<dozize::proto::DozizeMessageServer>()));
    cancel();
  }
  {
    SCOPED_TRACE("bad entries, the node itself, a connected peer, and four to dial");
    // The first two entries have one bad half each, so each reaches its own decoding error. The
    // next two are well formed and must be dropped for who they name.
    std::vector<dozize::proto::Peer> peers{
        DirPeer("garbage", testutil::RandomPeerId()),
        DirPeer(silent.Addr(), "notapeerid"),
        DirPeer(f.net->Addr()[0].ToString(), f.net->ID().ToString()),
        DirPeer(other->Addrs()[0].ToString(), other->id().ToString()),
    };
    for (int i = 0; i < 4; i++) peers.push_back(DirPeer(silent.Addr(), stalled[i]));
    Offer(*f.client, peers, "first message");
    // All four connectors must be busy before the second message. A free one could take a peer
    // from the queue and make room for another, changing the number dropped.
    ASSERT_TRUE(Eventually([&] { return silent.accepted() == 4; }))
        << "each connector dials one of the four";
  }
  EXPECT_TRUE(f.Logged("Dozize: error decoding peer address: "));
  EXPECT_TRUE(f.Logged("Dozize: error decoding peer id: "));
  {
    SCOPED_TRACE("a peer being dialled is skipped; 32 wait in the queue; the rest is dropped");
    // stalled[0] is still being dialled. If it were queued again it would use up a place, and four
    // peers would be dropped instead of three.
    std::vector<dozize::proto::Peer> peers{DirPeer(silent.Addr(), stalled[0])};
    for (size_t i = 4; i < stalled.size(); i++) peers.push_back(DirPeer(silent.Addr(), stalled[i]));
    Offer(*f.client, peers, "second message");
    // The reader takes the next message only once it has handled this one.
    Offer(*f.client, {}, "sync");
    EXPECT_EQ(f.Count("Dropping dozize peers, queue full"), 3u);
  }
  // Both spellings are checked because the log writes "node:{" for an established connection and
  // "node {" for a failed one, so neither outcome of a dial goes unnoticed.
  EXPECT_FALSE(f.Logged("dozize node:{" + f.net->ID().ToString()));
  EXPECT_FALSE(f.Logged("dozize node {" + f.net->ID().ToString()));
  EXPECT_FALSE(f.Logged("dozize node:{" + other->id().ToString()));
  EXPECT_FALSE(f.Logged("dozize node {" + other->id().ToString()));
  other->Stop();
}

}  // namespace
}  // namespace corvex::relay::network
