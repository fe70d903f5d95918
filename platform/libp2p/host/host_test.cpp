#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/libp2p/host/echo_host_test_util.h"
#include "platform/libp2p/host/host.h"
#include "platform/libp2p/host/multistream.h"
#include "platform/libp2p/host/transport.h"

namespace corvex::libp2p::host {
namespace {

using namespace std::chrono_literals;

using testutil::kEcho;

using testutil::Eventually;
using testutil::LogSink;

std::unique_ptr<Host> MakeHost(crypto::KeyType t = crypto::KeyType::kEd25519, LogSink* sink = nullptr) {
  return testutil::MakeEchoHost(t, sink ? sink->Fn() : nullptr);
}

Multiaddr FullAddr(const Host& h) {
  return *Multiaddr::Parse(h.Addrs()[0].ToString() + "/p2p/" + h.id().ToString());
}

// Sends `size` pseudo-random bytes on an echo stream and checks what comes back.
void EchoRoundTrip(Host& from, const PeerId& to, size_t size, uint64_t seed) {
  auto s = from.NewStream(to, {kEcho});
  ASSERT_TRUE(s) << s.error().message();
  std::vector<uint8_t> data(size);
  std::mt19937_64 rng(seed);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  std::thread writer([&] {
    EXPECT_TRUE((*s)->Write(data));
    EXPECT_TRUE((*s)->CloseWrite());
  });
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(65536);
  while (true) {
    auto n = (*s)->Read(buf);
    EXPECT_TRUE(n) << n.error().message();
    if (!n || *n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  writer.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST(Host, TwoHostsConnectIdentifyPingAndEchoForEveryKeyType) {
  for (auto t : {crypto::KeyType::kEd25519, crypto::KeyType::kSecp256k1, crypto::KeyType::kRsa}) {
    SCOPED_TRACE(crypto::KeyTypeName(t));
    auto a = MakeHost(t), b = MakeHost();
    auto peer = a->Connect(FullAddr(*b));
    ASSERT_TRUE(peer) << peer.error().message();
    EXPECT_EQ(*peer, b->id());
    ASSERT_TRUE(a->WaitIdentified(b->id(), 30s));
    ASSERT_TRUE(b->WaitIdentified(a->id(), 30s));
    auto info = a->peer_store().Get(b->id());
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->certified_addrs);
    ASSERT_EQ(info->addrs.size(), 1u);
    EXPECT_EQ(info->addrs[0], b->Addrs()[0]);
    EXPECT_TRUE(a->peer_store().Supports(b->id(), kEcho));
    EXPECT_TRUE(a->peer_store().Supports(b->id(), kPingProtocol));
    auto back = b->peer_store().Get(a->id());
    ASSERT_TRUE(back && back->public_key);
    EXPECT_TRUE(a->id().Matches(*back->public_key));
    EXPECT_EQ(back->agent_version, "corvex/0.1.0");
    EXPECT_TRUE(testutil::PingWithin(*a, b->id())) << "ping";
    EXPECT_TRUE(testutil::PingWithin(*b, a->id())) << "ping";
    EchoRoundTrip(*a, b->id(), 1 << 20, 1);
    EchoRoundTrip(*b, a->id(), 3 << 20, 2);
  }
}

TEST(Host, ManyStreamsAtOnceInBothDirectionsArriveIntact) {
  auto a = MakeHost(), b = MakeHost();
  ASSERT_TRUE(a->Connect(FullAddr(*b)));
  ASSERT_TRUE(b->WaitIdentified(a->id(), 30s));
  std::vector<std::thread> ts;
  for (int i = 0; i < 40; i++) {
    ts.emplace_back([&, i] { EchoRoundTrip(i % 2 ? *a : *b, i % 2 ? b->id() : a->id(), 1 << 19, i); });
  }
  for (auto& t : ts) t.join();
}

// What each end counts on its socket: the two ends agree, every payload byte is in it once
// with a little framing and encryption on top, and a closed connection stays in the total.
TEST(Host, ConnectionTrafficAgreesAtBothEndsAndCoversThePayload) {
  auto a = MakeHost(), b = MakeHost();
  ASSERT_TRUE(a->Connect(FullAddr(*b)));
  ASSERT_TRUE(a->WaitIdentified(b->id(), 30s));
  ASSERT_TRUE(b->WaitIdentified(a->id(), 30s));
  auto agree = [&] {
    auto x = a->Traffic(b->id()), y = b->Traffic(a->id());
    return x.written == y.read && x.read == y.written;
  };
  ASSERT_TRUE(Eventually(agree)) << "after the upgrade and identify";
  auto ca = a->ConnectionTraffic(), cb = b->ConnectionTraffic();
  ASSERT_EQ(ca.size(), 1u);
  ASSERT_EQ(cb.size(), 1u);
  EXPECT_EQ(ca[0].peer, b->id());
  EXPECT_TRUE(ca[0].outbound);
  EXPECT_FALSE(cb[0].outbound);
  // The Noise handshake alone is well over 100 bytes each way.
  EXPECT_GT(ca[0].traffic.written, 100u);
  EXPECT_GT(ca[0].traffic.read, 100u);
  EXPECT_EQ(a->TotalTraffic(), ca[0].traffic);

  const auto before = a->Traffic(b->id());
  constexpr size_t kPayload = 3 << 20;
  EchoRoundTrip(*a, b->id(), kPayload, 9);  // out and back
  ASSERT_TRUE(Eventually(agree)) << "after the echo";
  const auto after = a->Traffic(b->id());
  for (auto [name, grown] : {std::pair{"written", after.written - before.written},
                             std::pair{"read", after.read - before.read}}) {
    SCOPED_TRACE(name);
    EXPECT_GE(grown, kPayload);
    EXPECT_LT(grown, kPayload + kPayload / 50) << "counted twice, or framing far too heavy";
  }

  b->Disconnect(a->id());
  ASSERT_TRUE(Eventually([&] { return a->ConnectionTraffic().empty(); })) << "close not seen";
  EXPECT_EQ(a->Traffic(b->id()), net::Traffic{});
  EXPECT_GE(a->TotalTraffic().written, after.written) << "a closed connection left the total";
  EXPECT_GE(a->TotalTraffic().read, after.read);
}

TEST(Host, UnknownProtocolsResetsAndGoAway) {
  auto a = MakeHost(), b = MakeHost();
  ASSERT_TRUE(a->Connect(FullAddr(*b)));
  auto none = a->NewStream(b->id(), {"/nope/1.0.0", "/nope/2.0.0"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kErrProtocolNotSupported));
  // A reset from either end fails the other's reads and writes.
  auto s = a->NewStream(b->id(), {kEcho});
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Write(std::vector<uint8_t>(10, 1)));
  (*s)->Reset();
  std::vector<uint8_t> rb(10);
  auto r = (*s)->Read(rb);
  EXPECT_FALSE(r);
  // Go-away: no new streams, the connection is done for new work, a new one can be made.
  a->GoAway(b->id());
  EXPECT_FALSE(a->Connected(b->id())) << "our go-away still takes streams";
  EXPECT_TRUE(Eventually([&] { return !b->Connected(a->id()); })) << "the peer never saw the go-away";
  ASSERT_TRUE(a->Connect(FullAddr(*b)));
  EXPECT_TRUE(testutil::PingWithin(*a, b->id())) << "ping";
}

TEST(Host, DialingTheWrongPeerIdFailsTheHandshake) {
  auto a = MakeHost(), b = MakeHost(), c = MakeHost();
  auto wrong = Multiaddr::Parse(b->Addrs()[0].ToString() + "/p2p/" + c->id().ToString());
  auto r = a->Connect(*wrong);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrHandshake)) << r.error().message();
  EXPECT_FALSE(a->Connected(b->id()));
}

// Bad peers on raw sockets: each is dropped with a log line, and the host serves others.
TEST(Host, BadPeersAreDisconnectedAndTheHostKeepsServing) {
  LogSink log;
  auto b = MakeHost(crypto::KeyType::kEd25519, &log);
  auto a = MakeHost();
  auto send_raw = [&](const std::vector<uint8_t>& bytes) {
    auto c = DialTcp(b->Addrs()[0], 2000ms);
    ASSERT_TRUE(c);
    (void)(*c)->Write(bytes);
    std::vector<uint8_t> buf(4096);
    // The host answers what it answers and then closes: reads end.
    (*c)->SetReadDeadline(net::Clock::now() + 30s);
    while (true) {
      auto n = (*c)->Read(buf);
      if (!n || *n == 0) break;
    }
  };
  // Garbage before the handshake.
  send_raw(std::vector<uint8_t>(300, 0xee));
  // multistream done right, then a Noise message that is not one.
  std::vector<uint8_t> hello = {0x13};
  std::string h = "/multistream/1.0.0\n";
  hello.insert(hello.end(), h.begin(), h.end());
  hello.push_back(0x07);
  std::string n = "/noise\n";
  hello.insert(hello.end(), n.begin(), n.end());
  auto bad_noise = hello;
  bad_noise.insert(bad_noise.end(), {0xff, 0xff});  // a 65535-byte message that never comes whole
  bad_noise.insert(bad_noise.end(), 1000, 0xab);
  send_raw(bad_noise);
  auto short_e = hello;
  short_e.insert(short_e.end(), {0x00, 0x05, 1, 2, 3, 4, 5});  // too short for a key
  send_raw(short_e);
  EXPECT_TRUE(log.Has("inbound connection from"));
  // The host still serves a good peer.
  ASSERT_TRUE(a->Connect(FullAddr(*b)));
  EXPECT_TRUE(testutil::PingWithin(*a, b->id())) << "ping";
}

// A peer that completes the handshake and then breaks yamux: a Data frame beyond the stream's
// window, and plain garbage inside the secure channel. Each is told go-away, dropped with a
// log line, and the host goes on serving.
TEST(Host, PeersThatBreakYamuxAfterTheHandshakeAreDropped) {
  LogSink log;
  auto b = MakeHost(crypto::KeyType::kEd25519, &log);
  auto key = *crypto::PrivateKey::Generate(crypto::KeyType::kEd25519);
  auto secure = [&]() -> std::unique_ptr<SecureConn> {
    auto tcp = DialTcp(b->Addrs()[0], 2000ms);
    EXPECT_TRUE(tcp);
    EXPECT_TRUE(SelectOneOf(**tcp, {kNoiseProtocol}));
    auto sc = SecureConn::Handshake(std::move(*tcp), key, true, b->id());
    EXPECT_TRUE(sc) << sc.error().message();
    EXPECT_TRUE(SelectOneOf(**sc, {kYamuxProtocol}));
    return std::move(*sc);
  };
  auto wait_closed = [](SecureConn& sc) {
    // Drain until the host ends the connection; return whether a go-away came first.
    bool goaway = false;
    std::vector<uint8_t> hdr(12);
    while (sc.ReadFull(hdr)) {
      uint32_t len = static_cast<uint32_t>(hdr[8] << 24 | hdr[9] << 16 | hdr[10] << 8 | hdr[11]);
      if (hdr[1] == 3) goaway = true;
      if (hdr[1] == 0) {
        std::vector<uint8_t> body(len);
        if (!sc.ReadFull(body)) break;
      }
    }
    return goaway;
  };
  {
    auto sc = secure();
    // Open stream 1 and send 300 KiB in one frame: over the 256 KiB window.
    std::vector<uint8_t> f = {0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0};
    ASSERT_TRUE(sc->Write(f));
    uint32_t n = 300 * 1024;
    std::vector<uint8_t> data = {0, 0, 0, 0, 0, 0, 0, 1, static_cast<uint8_t>(n >> 24),
                                 static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                                 static_cast<uint8_t>(n)};
    data.resize(12 + n, 0x42);
    ASSERT_TRUE(sc->Write(data));
    EXPECT_TRUE(wait_closed(*sc));
  }
  {
    auto sc = secure();
    ASSERT_TRUE(sc->Write(std::vector<uint8_t>(64, 0x77)));  // version 0x77: not yamux
    EXPECT_TRUE(wait_closed(*sc));
  }
  // The lines are written as the connections wind down, which may be after the close.
  Eventually([&] { return log.Has("over a window") && log.Has("protocol error: version"); });
  EXPECT_TRUE(log.Has("over a window"));
  EXPECT_TRUE(log.Has("protocol error: version"));
  auto a = MakeHost();
  ASSERT_TRUE(a->Connect(FullAddr(*b)));
  EXPECT_TRUE(testutil::PingWithin(*a, b->id())) << "ping";
}

}  // namespace
}  // namespace corvex::libp2p::host
