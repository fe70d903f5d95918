/*
 * Exercises how a pubsub engine handles its streams to other peers: what it sends first, how large
 * a frame it takes, when it retries, resets or drops, and whether one bad peer slows the rest. The
 * tests start live Node engines and connect them to other engines, to RawPeer instances or to bare
 * hosts that write frames by hand. Outcomes are judged from what arrives, what the test router has
 * counted and what the captured log holds. The engines work in the background, so conditions are
 * polled with Eventually or awaited with a time limit instead of being checked once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/libp2p/host/multistream.h"
#include "relay/network/pubsub/engine_test_util.h"

namespace corvex::relay::network::pubsub {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;
using testutil::Logged;
using testutil::NextData;
using testutil::Node;
using testutil::RawPeer;
using testutil::Sub;

// An RPC with one message on `topic` whose encoding is exactly `size` bytes.
pb::RPC RpcOfSize(size_t size, const PeerId& author, uint64_t seqno, const std::string& topic) {
  pb::RPC rpc;
  auto m = testutil::Wire(author, seqno, {topic}, "");
  rpc.publish.push_back(m);
  size_t base = rpc.Size();
  // The data field's length varint grows with the data; settle on a fixed point.
  size_t n = size - base;
  // The first guess leaves no room for the longer length varints of a filled message, so `got` can
  // exceed `size`; n then drops by the excess. If `got` comes out as size + 3, n shrinks by 3 and
  // the next pass measures again. Should four passes not settle, the check after the loop reports
  // it.
  for (int i = 0; i < 4; i++) {
    m->data = pb::Bytes(n, 'x');
    size_t got = rpc.Size();
    if (got == size) break;
    n = n + size - got;
  }
  EXPECT_EQ(rpc.Size(), size);
  return rpc;
}

// Writes rpc as one frame on a new stream from `raw` to `to`; returns the stream.
std::shared_ptr<Stream> SendFrame(RawPeer& raw, const PeerId& to, const pb::RPC& rpc) {
  auto s = raw.Open(to);
  if (!s) return nullptr;
  pb::FrameWriter w(s.get());
  // An oversized frame is refused as soon as its length is read, so its write may fail.
  (void)w.WriteMsg(rpc);
  // The writer is gone by now, but the caller still holds the stream and can read from it, which
  // is how the oversized-frame test notices the reset.
  return s;
}

TEST(PeerStreams, FirstFrameIsTheHelloPacket) {
  Node e;
  auto sub = e.ps->Subscribe("a");
  ASSERT_TRUE(sub);
  auto relayed = e.ps->Join("b");
  ASSERT_TRUE(relayed);
  // "b" is relayed but not subscribed to, so finding it in the hello shows that relaying alone
  // counts as interest.
  ASSERT_TRUE((*relayed)->Relay());

  RawPeer raw;
  ASSERT_TRUE(raw.host->Connect(testutil::FullAddr(*e.host)));
  auto hello = raw.NextFrame();
  ASSERT_TRUE(hello) << "no frame from the engine";
  std::set<std::string> topics;
  for (const auto& s : hello->subscriptions) {
    EXPECT_TRUE(s.GetSubscribe());
    topics.insert(std::string(s.GetTopicid()));
  }
  EXPECT_EQ(topics, (std::set<std::string>{"a", "b"})) << "subscribed and relayed topics";
  EXPECT_TRUE(hello->publish.empty());
  EXPECT_FALSE(hello->control.has_value());

  // A node without topics must still send its hello, so a frame of size 0 is expected here rather
  // than silence.
  Node idle;
  RawPeer raw2;
  ASSERT_TRUE(raw2.host->Connect(testutil::FullAddr(*idle.host)));
  auto empty = raw2.NextFrame();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Size(), 0u) << "an empty RPC: the one-byte frame 00";
}

TEST(PeerStreams, FrameLimitIsInclusiveAndAnOversizedFrameResetsOnlyThatStream) {
  testutil::LogCapture log;
  Node e;
  auto sub = e.ps->Subscribe("t");
  ASSERT_TRUE(sub);
  RawPeer raw;
  ASSERT_TRUE(raw.host->Connect(testutil::FullAddr(*e.host)));
  // Waiting until the engine knows the peer separates connection setup from the frame-size checks
  // that follow.
  ASSERT_TRUE(Eventually([&] { return e.HasPeer(raw.host->id()); }));

  SCOPED_TRACE("frame of exactly the limit");
  auto at_limit = RpcOfSize(pb::kMaxMessageSize, raw.host->id(), 1, "t");
  auto s1 = SendFrame(raw, e.id(), at_limit);
  ASSERT_TRUE(s1);
  auto [ctx, cancel] = sync::WithTimeout(sync::Context(), 30s);
  auto m = (*sub)->Next(ctx);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ((**m)->GetData().size(), at_limit.publish[0]->GetData().size());

  SCOPED_TRACE("one byte over");
  // The sequence numbers 1, 2 and 3 keep the three messages distinct, so none can be taken for a
  // repeat of an earlier one.
  auto over = RpcOfSize(pb::kMaxMessageSize + 1, raw.host->id(), 2, "t");
  auto s2 = SendFrame(raw, e.id(), over);
  ASSERT_TRUE(s2);
  std::vector<uint8_t> buf(16);
  auto r = s2->Read(buf);
  // Both a read error and a read of 0 bytes pass; only actual data from the engine fails the
  // check.
  EXPECT_FALSE(r && *r > 0) << "the engine resets the stream and sends nothing on it";
  ASSERT_TRUE(Eventually(
      [&] { return Logged(log, "error reading rpc from " + raw.host->id().ToString() + ": "); }));

  SCOPED_TRACE("the peer stays and a new stream works");
  EXPECT_TRUE(e.HasPeer(raw.host->id()));
  pb::RPC small;
  small.publish.push_back(testutil::Wire(raw.host->id(), 3, {"t"}, "after"));
  auto s3 = SendFrame(raw, e.id(), small);
  EXPECT_EQ(NextData(**sub), "after");
  cancel();
}

TEST(PeerStreams, PeerWithoutTheProtocolIsDroppedQuietly) {
  testutil::LogCapture log;
  Node e;
  auto other = testutil::StartHost();  // speaks no pubsub protocol
  ASSERT_TRUE(other->Connect(testutil::FullAddr(*e.host)));
  // The log line has to come first: HasPeer is also false before the engine has noticed the peer,
  // so polling that alone could pass without testing anything.
  ASSERT_TRUE(Eventually(
      [&] { return Logged(log, "opening new stream to peer " + other->id().ToString() + ": "); }));
  EXPECT_TRUE(Eventually([&] { return !e.HasPeer(other->id()); }));
  EXPECT_FALSE(Logged(log, "peer declared dead")) << "no respawn, no warning";
  other->Stop();
}

TEST(PeerStreams, OpenFailuresWhileConnectedRetryAfterGrowingPauses) {
  std::mutex mu;
  std::vector<sync::TimePoint> attempts;
  libp2p::host::Host* host = nullptr;
  // The opener captures `host` by reference because the Node that owns the host does not exist
  // yet. The pointer is set before the first connection is made, and the three refused attempts
  // return without touching it.
  StreamOpener opener =
      [&](const sync::Context& ctx, const PeerId& p,
          const std::vector<std::string>& protocols) -> Expected<std::shared_ptr<Stream>> {
    {
      // The inner scope releases the mutex before NewStream, so a slow open does not hold it.
      std::lock_guard lock(mu);
      attempts.push_back(sync::Clock::now());
      // The attempt is recorded before the test, so sizes 1, 2 and 3 are refused and the fourth
      // goes through to the real host.
      if (attempts.size() <= 3) return Fail("stream refused");
    }
    return host->NewStream(p, protocols, ctx);
  };
  Node e({withStreamOpener(opener)});
  host = e.host.get();
  RawPeer raw;
  ASSERT_TRUE(raw.host->Connect(testutil::FullAddr(*e.host)));
  ASSERT_TRUE(raw.NextFrame()) << "the fourth attempt opens the stream and sends the hello";
  ASSERT_TRUE(Eventually([&] {
    return e.router->Count("add " + raw.host->id().ToString() + " " + testutil::kFloodProtocol) ==
           1;
  }));
  std::lock_guard lock(mu);
  ASSERT_EQ(attempts.size(), 4u);
  for (size_t i = 1; i < attempts.size(); i++) {
    // The minimum doubles each time: i = 1 expects at least kFirstOpenRetry, i = 2 twice that and
    // i = 3 four times. Only a lower bound is checked, since scheduling can lengthen a pause.
    auto least = kFirstOpenRetry * (1 << (i - 1));
    EXPECT_GE(attempts[i] - attempts[i - 1], least) << "pause before attempt " << i + 1;
  }
}

TEST(PeerStreams, DepartedPeerLeavesEveryTopicAndTheRouter) {
  Node a, b;
  auto sub = b.ps->Subscribe("t");
  ASSERT_TRUE(sub);
  auto topic_a = a.ps->Join("t");
  ASSERT_TRUE(topic_a);
  // The event handler is taken before the nodes connect, so the first event it yields can be
  // checked as the join of b.
  auto events = (*topic_a)->EventHandler();
  ASSERT_TRUE(events);
  a.ConnectTo(b);
  ASSERT_TRUE(a.SeesInterest(b.id(), "t"));
  auto [ctx, cancel] = sync::WithTimeout(sync::Context(), 30s);
  auto join = (*events)->NextPeerEvent(ctx);
  ASSERT_TRUE(join);
  EXPECT_EQ(join->Type, EventType::PeerJoin);
  EXPECT_EQ(join->Peer, b.id());

  b.host->Stop();
  // The router's removal count is the signal that the departure has been processed; the peer list
  // and the leave event are examined only after it.
  ASSERT_TRUE(Eventually([&] { return a.router->Count("remove " + b.id().ToString()) == 1; }));
  EXPECT_TRUE((*topic_a)->ListPeers().empty());
  auto leave = (*events)->NextPeerEvent(ctx);
  ASSERT_TRUE(leave);
  EXPECT_EQ(leave->Type, EventType::PeerLeave);
  cancel();
}

TEST(PeerStreams, SecondConnectionAndFramesOnTheOutboundStreamAreWarnedAbout) {
  testutil::LogCapture log;
  Node e;
  RawPeer raw;
  ASSERT_TRUE(raw.host->Connect(testutil::FullAddr(*e.host)));
  ASSERT_TRUE(raw.NextFrame());
  // A dial without the peer ID is not matched to the known peer: a second connection.
  ASSERT_TRUE(raw.host->Connect(e.host->Addrs()[0]));
  EXPECT_TRUE(Eventually([&] {
    return Logged(log, "already have connection to peer: " + raw.host->id().ToString());
  }));

  // This is the stream on which the engine's own frames reached the raw peer. Writing on it sends
  // a frame back along a stream the engine uses only for sending.
  std::shared_ptr<Stream> out;
  {
    std::lock_guard lock(raw.mu);
    out = raw.first_bytes_stream;
  }
  ASSERT_TRUE(out);
  pb::FrameWriter w(out.get());
  ASSERT_TRUE(w.WriteMsg(pb::RPC{}));
  EXPECT_TRUE(Eventually(
      [&] { return Logged(log, "unexpected message from " + raw.host->id().ToString()); }));
  EXPECT_TRUE(e.HasPeer(raw.host->id())) << "the frame is discarded, the peer stays";
}

// Once the writer has closed its side it waits for the peer's end; a frame arriving there
// instead resets the stream at once rather than after the 60-s close wait.
TEST(PeerStreams, DataInsteadOfThePeersEndResetsTheClosingStream) {
  testutil::LogCapture log;
  Node e;
  auto raw = testutil::StartHost();
  // One slot and TrySend mean the stream handler never blocks on these channels, even if several
  // frames arrive before the test looks.
  sync::Chan<bool> hello(1), reset(1);
  raw->SetStreamHandler(testutil::kFloodProtocol, [&](std::shared_ptr<Stream> s, const PeerId&) {
    pb::FrameReader r(s.get(), pb::kMaxMessageSize);
    while (true) {
      pb::RPC rpc;
      auto got = r.ReadMsg(&rpc);
      if (!got) return;
      if (!*got) break;  // the engine closed its side
      hello.TrySend(true);
    }
    pb::FrameWriter w(s.get());
    if (!w.WriteMsg(pb::RPC{})) return;
    std::vector<uint8_t> buf(16);
    // Thirty seconds is half the close wait, so a reset seen within it cannot be the result of
    // that wait running out.
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      auto n = s->Read(buf);
      if (!n) {
        reset.TrySend(true);
        return;
      }
      // A successful read is not the reset, even when it returns 0 bytes at the end of the stream,
      // so the loop pauses briefly and tries again until a read fails.
      std::this_thread::sleep_for(10ms);
    }
  });
  ASSERT_TRUE(raw->Connect(testutil::FullAddr(*e.host)));
  ASSERT_TRUE(hello.RecvFor(sync::Context(), 30s)) << "the engine never opened its stream";
  e.cancel();  // the engine stops: its writers close their streams
  // Waiting 40 s outlasts the handler's own 30 s limit, so the handler has finished trying by the
  // time this gives up.
  EXPECT_TRUE(reset.RecvFor(sync::Context(), 40s)) << "the stream was not reset within 30 s";
  EXPECT_FALSE(Logged(log, "unexpected message from " + raw->id().ToString()))
      << "the frame after our end is not an ordinary unexpected message";
  raw->Stop();
}

TEST(PeerStreams, StalledAndFloodingPeersDoNotHoldUpTheOthers) {
  Node e, b;
  auto sub_e = e.ps->Subscribe("t");
  auto sub_b = b.ps->Subscribe("t");
  ASSERT_TRUE(sub_e && sub_b);
  RawPeer stalled;
  stalled.stall = true;
  ASSERT_TRUE(stalled.host->Connect(testutil::FullAddr(*e.host)));
  // The stalled peer claims the topic, so every message is also queued for it.
  pb::RPC hello;
  hello.subscriptions.push_back(Sub("t"));
  auto hs = SendFrame(stalled, e.id(), hello);
  ASSERT_TRUE(e.SeesInterest(stalled.host->id(), "t"));
  e.ConnectTo(b);
  ASSERT_TRUE(e.SeesInterest(b.id(), "t"));

  RawPeer flood;
  ASSERT_TRUE(flood.host->Connect(testutil::FullAddr(*e.host)));
  std::atomic<bool> stop{false};
  std::thread flooder([&] {
    auto s = flood.Open(e.id());
    if (!s) return;
    pb::FrameWriter w(s.get());
    pb::RPC rpc;
    rpc.subscriptions.push_back(Sub("noise"));
    // The same subscription is sent over and over, giving the engine a steady load of RPCs while
    // the messages below are being timed against NextData. The flag ends the flood early once they
    // are through.
    for (int i = 0; i < 20000 && !stop; i++) {
      if (!w.WriteMsg(rpc)) return;
    }
  });

  // 64 messages of 16 KiB: far more than the stalled peer's window and queue hold.
  std::vector<uint8_t> big(16384, 'z');
  for (int i = 0; i < 64; i++) {
    SCOPED_TRACE("message " + std::to_string(i));
    // The first byte carries the message number, so a lost or reordered message shows up as a
    // mismatch on b. Both subscriptions are drained in every round to keep their own queues from
    // filling.
    big[0] = static_cast<uint8_t>(i);
    ASSERT_TRUE(e.ps->Publish("t", big));
    auto got = NextData(**sub_b);
    ASSERT_EQ(got.size(), big.size()) << got;
    EXPECT_EQ(static_cast<uint8_t>(got[0]), static_cast<uint8_t>(i));
    EXPECT_EQ(NextData(**sub_e).size(), big.size());
  }
  // Checked while the peer is still stalled, since Unstall would let its queue drain.
  EXPECT_GT(e.router->dropped(), 0) << "the stalled peer's queue filled and the router dropped";
  stop = true;
  flooder.join();
  stalled.Unstall();
}

}  // namespace
}  // namespace corvex::relay::network::pubsub
