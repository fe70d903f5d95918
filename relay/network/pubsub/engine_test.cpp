/*
 * Drives engines over real loopback hosts and checks message exchange, duplicate suppression,
 * signature policy, topic validators, sequence numbers, announcement retries and the limits on
 * announced interest. Tests between engines use Node; where a test needs hand-made frames or a
 * peer that stops reading, a RawPeer connects and a Sender writes RPCs on one stream. Outcomes are
 * read back from subscriptions, the recording tracer, the captured log, the router's counters or
 * ListPeers. The engines work on their own threads, so a test first waits for a visible effect,
 * such as a marker message, before it checks that something else did not happen.
 */
#include <gtest/gtest.h>

#include <thread>

#include "relay/network/pubsub/engine_test_util.h"

namespace corvex::relay::network::pubsub {
namespace {

using namespace std::chrono_literals;
using testutil::DataOf;
using testutil::Eventually;
using testutil::Logged;
using testutil::NextData;
using testutil::Node;
using testutil::RawPeer;

// Reads the bytes as big-endian, so {1, 2} gives 258. An empty seqno gives 0, and beyond 8 bytes
// the leading ones would be shifted out.
uint64_t SeqnoValue(const pb::Message& m) {
  uint64_t v = 0;
  for (auto b : m.GetSeqno()) v = (v << 8) | b;
  return v;
}

TEST(Engine, ThreeEnginesOnTcpHostsExchangeMessages) {
  Node a, b, c;
  std::vector<std::shared_ptr<Subscription>> subs;
  // Subscribes before any host connects, so that the topic is already known when the engines greet
  // each other.
  for (Node* n : {&a, &b, &c}) {
    auto s = n->ps->Subscribe("t");
    ASSERT_TRUE(s) << s.error().message();
    subs.push_back(*s);
  }
  // Both links end at b, which makes the line a-b-c: a message from a can reach c only if b
  // forwards it.
  a.ConnectTo(b);
  c.ConnectTo(b);
  // Interest must be known on both links before anything is published, or an early message could
  // miss a subscriber further along.
  ASSERT_TRUE(b.SeesInterest(a.id(), "t")) << "a's hello reached b";
  ASSERT_TRUE(b.SeesInterest(c.id(), "t"));
  ASSERT_TRUE(a.SeesInterest(b.id(), "t"));
  ASSERT_TRUE(c.SeesInterest(b.id(), "t"));

  auto topic = a.ps->Join("t");
  ASSERT_FALSE(topic) << "Subscribe joined the topic already";
  EXPECT_EQ(topic.error().message(), "topic already exists");

  ASSERT_TRUE(a.ps->Publish("t", std::vector<uint8_t>{'o', 'n', 'e'}));
  ASSERT_TRUE(a.ps->Publish("t", std::vector<uint8_t>{'t', 'w', 'o'}));
  uint64_t first = 0;
  for (size_t i = 0; i < subs.size(); i++) {
    SCOPED_TRACE("subscriber " + std::to_string(i));
    auto [ctx, cancel] = sync::WithTimeout(sync::Context(), 30s);
    auto m1 = subs[i]->Next(ctx);
    auto m2 = subs[i]->Next(ctx);
    cancel();
    ASSERT_TRUE(m1 && m2);
    EXPECT_EQ(DataOf(**m1), "one");
    EXPECT_EQ(DataOf(**m2), "two");
    // The three dereferences go through the Expected, the pointer it holds and the wire message
    // inside.
    const pb::Message& w = ***m1;
    EXPECT_EQ(pb::Bytes(w.GetFrom().begin(), w.GetFrom().end()), a.id().bytes());
    EXPECT_EQ(w.GetSeqno().size(), 8u);
    EXPECT_EQ(w.topicIDs, std::vector<std::string>{"t"});
    // Node turns signing off by default, so neither field may be on the wire.
    EXPECT_FALSE(w.signature.has_value());
    EXPECT_FALSE(w.key.has_value());
    EXPECT_EQ(SeqnoValue(***m2), SeqnoValue(w) + 1);
    // The first subscriber's value becomes the reference for the others, which shows that
    // forwarding leaves the author's sequence number as it was.
    if (i == 0) first = SeqnoValue(w);
    EXPECT_EQ(SeqnoValue(w), first);
    // a's own subscription gets its message from a itself; c's comes through b.
    const PeerId& via = i == 2 ? b.id() : a.id();
    EXPECT_EQ((*m1)->ReceivedFrom.ToString(), via.ToString());
  }
}

}  // namespace
}  // namespace corvex::relay::network::pubsub

namespace corvex::relay::network::pubsub {
namespace {

using testutil::RecordingTracer;
using testutil::Sub;

// A clock that tests move by hand; read from the engine's threads.
struct SteppedClock {
  std::atomic<int64_t> offset_ns{0};
  sync::TimePoint base = sync::Clock::now();
  // The returned function captures this, so the clock must outlive the engine that uses it; tests
  // declare the clock before the Node.
  NowFunction Fn() {
    return [this] { return base + std::chrono::nanoseconds(offset_ns.load()); };
  }
  void Advance(std::chrono::seconds d) { offset_ns += std::chrono::nanoseconds(d).count(); }
};

// Writes RPCs by hand on one inbound stream to an engine.
struct Sender {
  // s is declared before w, so the stream is open before its raw pointer goes to the writer, and
  // it is released only after the writer is gone.
  Sender(RawPeer& raw, const PeerId& to) : s(raw.Open(to)), w(s.get()) {}
  // Everything passed in one call travels in a single RPC. A failed write returns from Send alone:
  // the failure is recorded, but the calling test goes on.
  void Send(std::vector<std::shared_ptr<const pb::Message>> msgs,
            std::vector<pb::RPC::SubOpts> subs = {}) {
    pb::RPC rpc;
    rpc.publish = std::move(msgs);
    rpc.subscriptions = std::move(subs);
    ASSERT_TRUE(w.WriteMsg(rpc));
  }
  std::shared_ptr<Stream> s;
  pb::FrameWriter w;
};

// An entry leaves the seen cache only when a later admission sweeps out what is older than the
// window; looking it up does not remove it. The stepped clock crosses the end of the window, which
// lies between 100 s and 130 s, without real waiting.
TEST(Engine, SeenCacheForgetsOnlyAfterTheWindowAndALaterAdmission) {
  SteppedClock clock;
  Node e({withSeenClock(clock.Fn())});
  auto sub = e.ps->Subscribe("t");
  ASSERT_TRUE(sub);
  RawPeer raw;
  ASSERT_TRUE(raw.host->Connect(testutil::FullAddr(*e.host)));
  Sender tx(raw, e.id());
  const PeerId& author = raw.host->id();
  auto m = testutil::Wire(author, 1, {"t"}, "m");
  uint64_t marker_seq = 100;
  // Sends m, then a fresh marker; what arrives before the marker tells whether m passed.
  auto resend = [&]() {
    // A new sequence number each time keeps the marker from being a duplicate itself. Its
    // admission is also what triggers the sweep that the last step relies on.
    auto marker = testutil::Wire(author, ++marker_seq, {"t"}, "marker");
    tx.Send({m, marker});
    std::string got = NextData(**sub);
    if (got == "m") {
      // Takes the marker off the subscription too, or the next resend would read this old one
      // first.
      EXPECT_EQ(NextData(**sub), "marker");
    }
    return got == "m";
  };
  tx.Send({m});
  ASSERT_EQ(NextData(**sub), "m");

  SCOPED_TRACE("100 s later");
  clock.Advance(100s);
  EXPECT_FALSE(resend()) << "a duplicate within the window";
  SCOPED_TRACE("130 s, no admission since the window ran out");
  clock.Advance(30s);
  EXPECT_FALSE(resend()) << "lookups never expire: m is checked before the marker sweeps it";
  SCOPED_TRACE("after that sweep");
  EXPECT_TRUE(resend()) << "the marker admitted at 130 s swept m out";
}

// The same kinds of message go to three engines that differ only in policy. Policy 0 delivers
// unsigned messages and verifies a signature if there is one; verification alone delivers unsigned
// messages and refuses whatever carries a signature; signing with verification insists on a valid
// one.
TEST(Engine, AdmissionFollowsTheSignaturePolicy) {
  using libp2p::crypto::KeyType;
  using libp2p::crypto::PrivateKey;
  struct Signed {
    KeyType type;
    std::shared_ptr<pb::Message> good, bad;
  };
  std::vector<Signed> signed_msgs;
  uint64_t seq = 1;
  for (auto t : {KeyType::kRsa, KeyType::kSecp256k1, KeyType::kEd25519}) {
    auto key = *PrivateKey::Generate(t);
    auto id = PeerId::FromPublicKey(key.public_key());
    std::string name = libp2p::crypto::KeyTypeName(t);
    auto good = testutil::Wire(id, seq++, {"t"}, "signed " + name);
    EXPECT_TRUE(signMessage(id, key, good.get()));
    auto bad = testutil::Wire(id, seq++, {"t"}, "forged " + name);
    // The signature covers the good message, whose data and sequence number differ, so it cannot
    // verify here. The key still matches the author, which leaves the signature as the only thing
    // wrong.
    bad->signature = good->signature;
    bad->key = good->key;
    signed_msgs.push_back({t, good, bad});
  }

  struct Case {
    const char* name;
    MessageSignaturePolicy policy;
  } cases[] = {{"mesh policy 0", 0},
               {"live policy 2", kMsgVerification},
               {"default policy 3", kMsgSigning | kMsgVerification}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<RecordingTracer>();
    // Each case gets a new engine with an empty seen cache, so the signed messages built once
    // above can be sent again without counting as duplicates.
    Node e({WithMessageSignaturePolicy(c.policy), withInternalTracer(rec)});
    auto sub = e.ps->Subscribe("t");
    ASSERT_TRUE(sub);
    RawPeer raw;
    ASSERT_TRUE(raw.host->Connect(testutil::FullAddr(*e.host)));
    Sender tx(raw, e.id());
    const PeerId& author = raw.host->id();

    auto plain = testutil::Wire(author, seq++, {"t"}, "plain");
    auto empty_sig = testutil::Wire(author, seq++, {"t"}, "empty sig");
    // A signature that is present but empty is not the same as an absent one: even policy 0
    // refuses it, though it delivers the plain message.
    empty_sig->signature = pb::Bytes{};
    // Names the receiving engine as author although the message comes from the raw peer.
    auto self = testutil::Wire(e.id(), seq++, {"t"}, "self");
    std::vector<std::shared_ptr<const pb::Message>> batch{plain, empty_sig, self, plain};
    // The forged message has its own sequence number, so sending it first does not turn the good
    // one into a duplicate.
    for (const auto& s : signed_msgs) batch.insert(batch.end(), {s.bad, s.good});
    auto done = testutil::Wire(author, seq++, {"t"}, "done");
    batch.push_back(done);
    tx.Send(batch);
    // Waits for either outcome of the last message, since the default policy rejects it for its
    // missing signature.
    ASSERT_TRUE(Eventually([&] {
      return rec->Has("deliver done") || rec->Has("reject done: missing signature");
    })) << ::testing::PrintToString(rec->Events());

    bool lax = c.policy == 0, live = c.policy == kMsgVerification;
    // For "deliver " the data is appended, so expect("plain", "deliver ") waits for "deliver
    // plain". Any other outcome is already the full event text, and data then serves only the
    // failure message. Waiting for each event keeps the checks independent of the order in which
    // validation finishes.
    auto expect = [&](const std::string& data, const std::string& outcome) {
      EXPECT_TRUE(rec->WaitFor(outcome + (outcome == "deliver " ? data : "")))
          << data << " should give: " << outcome;
    };
    // The policy is checked before the author: strict policy refuses the unsigned copy first.
    expect("self",
           lax || live ? "reject self: self originated message" : "reject self: missing signature");
    if (live || lax) {
      expect("plain", "deliver ");
      EXPECT_TRUE(rec->Has("duplicate plain")) << "the second copy";
    } else {
      expect("plain", "reject plain: missing signature");
    }
    if (live) {
      expect("empty sig", "reject empty sig: unexpected signature");
    } else {
      expect("empty sig", "reject empty sig: invalid signature");
    }
    for (const auto& s : signed_msgs) {
      std::string name = libp2p::crypto::KeyTypeName(s.type);
      if (live) {
        expect("", "reject signed " + name + ": unexpected signature");
        expect("", "reject forged " + name + ": unexpected signature");
      } else {
        expect("signed " + name, "deliver ");
        expect("", "reject forged " + name + ": invalid signature");
      }
    }
  }
}

TEST(Engine, MessagesOnUnwantedTopicsAreDroppedButTheRpcStillCounts) {
  testutil::LogCapture log;
  Node e;
  RawPeer raw;
  ASSERT_TRUE(raw.host->Connect(testutil::FullAddr(*e.host)));
  ASSERT_TRUE(Eventually([&] { return e.HasPeer(raw.host->id()); }));
  Sender tx(raw, e.id());
  // The raw peer sends nothing by itself, so the next RPC to be counted is the one written below.
  int before = e.router->rpcs();
  // One RPC carries both the unwanted message and a subscription, to show that dropping the first
  // does not discard the second.
  tx.Send({testutil::Wire(raw.host->id(), 1, {"T"}, "unwanted")}, {Sub("T")});
  ASSERT_TRUE(e.SeesInterest(raw.host->id(), "T")) << "the subscription entry applies";
  EXPECT_TRUE(Logged(log, "received message we didn't subscribe to. Dropping."));
  EXPECT_TRUE(Eventually([&] { return e.router->rpcs() == before + 1; }))
      << "the router still receives the RPC";
}

TEST(Engine, TopicValidatorOptionsReachTheRegistration) {
  Node e;
  auto sub = e.ps->Subscribe("t");
  ASSERT_TRUE(sub);
  auto bad = e.ps->RegisterTopicValidator(
      "t", ValidatorEx([](auto&, auto&, auto&) { return ValidationAccept; }),
      {[](AddValReq*) -> Status { return Fail("no such option"); }});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "no such option");
  auto none = e.ps->UnregisterTopicValidator("t");
  ASSERT_FALSE(none) << "a failed registration registers nothing";
  // Accepts only when its context carries the deadline the option asked for.
  ValidatorEx timed = [](const sync::Context& ctx, const PeerId&, const Message&) {
    return ctx.Deadline() && ctx.WaitFor(30s) ? ValidationAccept : ValidationReject;
  };
  // The 30 s in the validator is only an upper limit: with this option the context ends after 100
  // ms, the wait returns and the message is accepted.
  ASSERT_TRUE(e.ps->RegisterTopicValidator("t", timed, {WithValidatorTimeout(100ms)}));
  ASSERT_TRUE(e.ps->Publish("t", std::vector<uint8_t>{'v'}));
  EXPECT_EQ(NextData(**sub), "v");
}

TEST(Engine, SequenceNumbersStartAtConstructionTimeAndNeverRepeat) {
  auto before = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  Node e;
  auto after = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
  auto sub = e.ps->Subscribe("t");
  ASSERT_TRUE(sub);
  ASSERT_TRUE(e.ps->Publish("t", std::vector<uint8_t>{1}));
  auto [ctx, cancel] = sync::WithTimeout(sync::Context(), 30s);
  auto m = (*sub)->Next(ctx);
  cancel();
  ASSERT_TRUE(m);
  uint64_t first = SeqnoValue(***m);
  // The counter takes the wall clock in nanoseconds at construction and is raised before a value
  // is handed out, so the first number is one above a time between before and after.
  EXPECT_GE(first, before + 1);
  EXPECT_LE(first, after + 1);

  std::mutex mu;
  std::set<uint64_t> values;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; i++) {
        auto b = e.ps->nextSeqno();
        uint64_t v = 0;
        for (auto x : b) v = (v << 8) | x;
        // Guards the set alone. nextSeqno runs outside the lock, so calls from the four threads
        // can really overlap.
        std::lock_guard lock(mu);
        values.insert(v);
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(values.size(), 2000u) << "no value given twice";
  // Publishing used up `first`, so 4 x 500 calls should give first + 1 to first + 2000. With 2000
  // distinct values between exactly those ends, there can be no gap.
  EXPECT_EQ(*values.begin(), first + 1);
  EXPECT_EQ(*values.rbegin(), first + 2000) << "each call adds exactly one";
}

TEST(Engine, AnnouncementsToAFullQueueAreRetried) {
  testutil::LogCapture log;
  Node e;
  auto sub = e.ps->Subscribe("t");
  ASSERT_TRUE(sub);
  RawPeer raw;
  // Must be set before the connection is made: the handler looks at it when the engine's stream
  // arrives and would otherwise start reading.
  raw.stall = true;
  ASSERT_TRUE(raw.host->Connect(testutil::FullAddr(*e.host)));
  {
    Sender tx(raw, e.id());
    // Registers interest in t, so that the router has a reason to queue the large messages for
    // this peer.
    tx.Send({}, {Sub("t")});
  }
  ASSERT_TRUE(e.SeesInterest(raw.host->id(), "t"));
  // Messages of 64 KiB: the stream's window takes a few, the queue the next 32.
  std::vector<uint8_t> big(65536, 'b');
  // With 32 messages in the queue, the stream would have to absorb the other 16, 1 MiB, for
  // nothing to be dropped. Publish still succeeds when a peer's copy is dropped.
  for (int i = 0; i < 48; i++) ASSERT_TRUE(e.ps->Publish("t", big));
  ASSERT_TRUE(Eventually([&] { return e.router->dropped() > 0; })) << "the queue is full";

  // Subscribing succeeds even though the announcement finds the queue full; only the log tells
  // that it was put off.
  auto x = e.ps->Subscribe("x");
  ASSERT_TRUE(x);
  ASSERT_TRUE(Eventually([&] {
    return Logged(log, "Can't send announce message to peer " + raw.host->id().ToString() +
                           ": queue full; scheduling retry");
  }));
  // Subscribes and cancels while the queue is still blocked, so a retry for y has to leave the
  // peer with the withdrawal, not with a stale subscription.
  auto y = e.ps->Subscribe("y");
  ASSERT_TRUE(y);
  (*y)->Cancel();

  raw.Unstall();
  // Everything queued drains; the retries then get through.
  bool got_x = false;
  std::string last_y;
  ASSERT_TRUE(Eventually(
      [&] {
        // A frame taken from the channel is not seen again, so what it said is kept in got_x and
        // last_y across polls. Only the last word on y counts: "+y" may still appear as long as
        // "-y" follows.
        while (auto f = raw.frames.TryRecv()) {
          for (const auto& s : f->subscriptions) {
            std::string t(s.GetTopicid());
            if (t == "x" && s.GetSubscribe()) got_x = true;
            if (t == "y") last_y = s.GetSubscribe() ? "+y" : "-y";
          }
        }
        return got_x && last_y == "-y";
      },
      60s))
      << "x announced: " << got_x << ", last word on y: " << last_y;
}

}  // namespace
}  // namespace corvex::relay::network::pubsub

namespace corvex::relay::network::pubsub {
namespace {

TEST(Engine, TwoEnginesOnOneHostKeepTheirOwnPeersAndCounters) {
  // One host with a "mesh" and a "live" engine, as a node runs them; the peer speaks only
  // the first protocol.
  auto host = testutil::StartHost();
  auto [ctx, cancel] = sync::WithCancel(sync::Context());
  auto mesh_router = std::make_shared<testutil::FloodRouter>();
  auto live_router = std::make_shared<testutil::FloodRouter>("/corvex/testlive/1.0.0");
  std::vector<Option> opts{WithMessageSigning(false), WithStrictSignatureVerification(false)};
  auto mesh = NewPubSub(ctx, host.get(), mesh_router, opts);
  auto live = NewPubSub(ctx, host.get(), live_router, opts);
  ASSERT_TRUE(mesh && live);

  testutil::LogCapture log;
  Node peer;
  ASSERT_TRUE(peer.host->Connect(testutil::FullAddr(*host)));
  auto in = [](PubSub& e, const PeerId& p) {
    auto peers = e.ListPeers("");
    return std::find(peers.begin(), peers.end(), p) != peers.end();
  };
  ASSERT_TRUE(Eventually([&] {
    return mesh_router->Count("add " + peer.id().ToString() + " " + testutil::kFloodProtocol) == 1;
  })) << "the mesh engine opened its stream";
  ASSERT_TRUE(Eventually([&] {
    return Logged(log, "opening new stream to peer " + peer.id().ToString() + ": ");
  })) << "the live engine tried and was refused";
  // The refused stream makes the live engine let go of the peer, while the mesh engine on the same
  // connection keeps it.
  EXPECT_TRUE(Eventually([&] { return !in(**live, peer.id()); }));
  EXPECT_TRUE(in(**mesh, peer.id()));

  auto a = (*mesh)->nextSeqno();
  auto b = (*live)->nextSeqno();
  auto a2 = (*mesh)->nextSeqno();
  // Compares only the lowest byte, and the cast makes it wrap: 255 is followed by 0.
  EXPECT_EQ(a2.back(), static_cast<uint8_t>(a.back() + 1)) << "the live engine's call did not "
                                                              "advance the mesh counter";
  (void)b;
  // The engines hold a raw pointer to the host, so they are cancelled and destroyed before it
  // stops.
  cancel();
  mesh->reset();
  live->reset();
  host->Stop();
}

}  // namespace
}  // namespace corvex::relay::network::pubsub

namespace corvex::relay::network::pubsub {
namespace {

using testutil::Eventually;
using testutil::RawPeer;
using testutil::Sub;

// Looks once, without waiting, which suits checks that a topic is absent; SeesInterest would spend
// its whole time limit on those.
bool Lists(PubSub& ps, const std::string& topic, const PeerId& p) {
  auto peers = ps.ListPeers(topic);
  return std::find(peers.begin(), peers.end(), p) != peers.end();
}

TEST(Engine, AnnouncedInterestIsBoundedAndReleased) {
  testutil::Node e;
  RawPeer raw;
  const PeerId& me = raw.host->id();
  ASSERT_TRUE(raw.host->Connect(testutil::FullAddr(*e.host)));
  ASSERT_TRUE(Eventually([&] { return e.HasPeer(me); }));
  {
    SCOPED_TRACE("a peer's first kMaxPeerTopics topics are kept, the rest and long names not");
    Sender tx(raw, e.id());
    std::vector<pb::RPC::SubOpts> subs;
    // The overlong name goes first on purpose: if it took up a slot, the last topic that should
    // fit would be refused and the wait below would fail.
    subs.push_back(Sub(std::string(kMaxTopicNameSize + 1, 'x')));
    for (size_t i = 0; i < kMaxPeerTopics + 44; i++) subs.push_back(Sub("t" + std::to_string(i)));
    tx.Send({}, subs);
    // Waiting for the last topic that fits shows that the engine has worked through the RPC that
    // far, before the single looks that follow.
    ASSERT_TRUE(e.SeesInterest(me, "t" + std::to_string(kMaxPeerTopics - 1)));
    EXPECT_FALSE(Lists(*e.ps, "t" + std::to_string(kMaxPeerTopics), me));
    EXPECT_FALSE(Lists(*e.ps, "t" + std::to_string(kMaxPeerTopics + 43), me));
    EXPECT_FALSE(Lists(*e.ps, std::string(kMaxTopicNameSize + 1, 'x'), me));
    EXPECT_TRUE(Lists(*e.ps, "t0", me));
  }
  {
    SCOPED_TRACE("ten unsubscriptions make room for ten new topics, not eleven");
    Sender tx(raw, e.id());
    std::vector<pb::RPC::SubOpts> subs;
    // Entries apply in order, so the removal of t0 to t9 frees ten slots first; n0 to n9 fill them
    // and n10 finds none.
    for (int i = 0; i < 10; i++) subs.push_back(Sub("t" + std::to_string(i), false));
    for (size_t i = 0; i < 11; i++) subs.push_back(Sub("n" + std::to_string(i)));
    tx.Send({}, subs);
    ASSERT_TRUE(e.SeesInterest(me, "n9"));
    EXPECT_FALSE(Lists(*e.ps, "n10", me));
    EXPECT_FALSE(Lists(*e.ps, "t0", me));
  }
  // If a departing peer's topics stayed counted, the engine-wide bound would be reached
  // after kMaxAnnouncedTopics / kMaxPeerTopics visits and the last visit would be ignored.
  const size_t visits = kMaxAnnouncedTopics / kMaxPeerTopics + 1;
  // The division rounds down and one visit is added, so the visits together always exceed the
  // engine-wide bound: bounds of 10 and 4 would give 3 visits with 12 topics.
  for (size_t v = 0; v < visits; v++) {
    SCOPED_TRACE("visit " + std::to_string(v) + " of " + std::to_string(visits));
    // The engine may still be opening its stream to the peer from the last visit, and so
    // dial it again: the peer hangs up until it is alone.
    ASSERT_TRUE(Eventually([&] {
      raw.host->Disconnect(e.id());
      return !raw.host->Connected(e.id());
    })) << "the peer hung up";
    // The peer's topics are released when the engine lets it go, so reconnecting sooner could find
    // the old ones still counted against its limit.
    ASSERT_TRUE(Eventually([&] { return !e.HasPeer(me); })) << "the engine let the peer go";
    ASSERT_TRUE(raw.host->Connect(testutil::FullAddr(*e.host)));
    ASSERT_TRUE(Eventually([&] { return e.HasPeer(me); })) << "the peer came back";
    Sender tx(raw, e.id());
    std::vector<pb::RPC::SubOpts> subs;
    for (size_t i = 0; i < kMaxPeerTopics; i++) {
      // The visit number makes each name new, so a topic left from an earlier visit cannot satisfy
      // the check below.
      subs.push_back(Sub("v" + std::to_string(v) + "-" + std::to_string(i)));
    }
    tx.Send({}, subs);
    // The last entry is the first to be refused when a bound is reached, so finding it listed
    // means that the earlier ones fitted too.
    ASSERT_TRUE(
        e.SeesInterest(me, "v" + std::to_string(v) + "-" + std::to_string(kMaxPeerTopics - 1)))
        << "all of this visit's topics are kept";
  }
}

}  // namespace
}  // namespace corvex::relay::network::pubsub
