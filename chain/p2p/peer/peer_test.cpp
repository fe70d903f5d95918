/*
 * Runs the peer handshake over real loopback sockets, first between two Peer objects and then
 * against a far end scripted by hand. A handshake needs both ends active at once, so one end runs
 * in a task group while the test thread drives the other. RunAgainst does this for the scripted
 * cases: the fake end sends its NodeInfo and items in plain form, reads ours up to "EOH" and then
 * does the encrypted handshake. Results written by a task are read after the group has been
 * joined.
 */
#include "chain/p2p/peer/peer.h"

#include <gtest/gtest.h>

#include "chain/log/log_capture_test_util.h"
#include "chain/p2p/logger.h"
#include "chain/p2p/types/node_info.h"
#include "platform/sync/task_group.h"

namespace corvex::p2p::peer {
namespace {

using namespace std::chrono_literals;
using connection::Connection;

struct Sockets {
  std::unique_ptr<net::TcpListener> listener;
  std::shared_ptr<netutil::NetAddress> addr;
  Sockets() {
    // Port 0 lets the system choose a free port, so the address has to be built afterwards from
    // the port actually bound.
    listener = std::move(*net::TcpListener::Listen(net::Endpoint{"127.0.0.1", 0}));
    addr = *netutil::NewNetAddressString("127.0.0.1:" + std::to_string(listener->addr().port));
  }
};

// A fresh key at each call gives the nodes different IDs. The port is merely announced; nothing
// listens on it.
types::NodeInfo Info(uint16_t port) {
  return types::CreateLocalNodeInfo(crypto::GenerateKeyPair()->first, port);
}

// Two peers, one dialling the other, both on chain "privatenet".
TEST(Peer, HandshakeBetweenTwoNodes) {
  Sockets s;
  auto out_info = Info(7001), in_info = Info(7002);
  // Declared outside the block below because the task fills inbound and in_st; leaving the block
  // joins the task before they are read.
  std::shared_ptr<Peer> outbound, inbound;
  Status out_st, in_st;
  {
    sync::TaskGroup tasks;
    EXPECT_TRUE(tasks.Go([&] {
      auto c = s.listener->Accept();
      ASSERT_TRUE(c);
      inbound = *Peer::CreateInboundPeer(std::move(*c), GetDefaultPeerConfig(), {});
      in_st = inbound->Handshake(in_info, "privatenet", "2");
    }));
    auto p = Peer::CreateOutboundPeer(s.addr, GetDefaultPeerConfig(), {});
    ASSERT_TRUE(p) << p.error().message();
    outbound = *p;
    out_st = outbound->Handshake(out_info, "privatenet", "1");
  }
  ASSERT_TRUE(out_st) << "outbound: " << out_st.error().message();
  ASSERT_TRUE(in_st) << "inbound: " << in_st.error().message();
  EXPECT_EQ(outbound->ID(), in_info.PubKey.Address().Hex());
  EXPECT_EQ(inbound->ID(), out_info.PubKey.Address().Hex());
  // Each side reports the type the other one sent: the inbound end passed "2" to Handshake and the
  // outbound end "1".
  EXPECT_EQ(outbound->NodeType(), common::NodeTypeNimbarNode);
  EXPECT_EQ(inbound->NodeType(), common::NodeTypeBlockchainNode);
  EXPECT_TRUE(outbound->IsOutbound());
  EXPECT_FALSE(inbound->IsOutbound());
  EXPECT_EQ(outbound->NetAddress()->String(), s.addr->String()) << "the address dialled";
  EXPECT_EQ(inbound->NetAddress()->String(), "127.0.0.1:7001")
      << "the socket's IP with the NodeInfo's port";

  // The encrypted channel works afterwards.
  sync::Chan<std::vector<uint8_t>> got(1);
  // Parser and handler are set before Start, so they are in place when the first message arrives.
  // The parser passes the bytes on as a vector, the type that the handler's any_cast asks for.
  inbound->GetConnection()->SetMessageParser(
      [](common::ChannelIDEnum ch, std::span<const uint8_t> b) {
        return Expected<types::Message>(
            types::Message{"", ch, std::vector<uint8_t>(b.begin(), b.end())});
      });
  inbound->GetConnection()->SetReceiveHandler([&](const types::Message& m) {
    got.TrySend(*std::any_cast<std::vector<uint8_t>>(&m.Content));
    return Status{};
  });
  ASSERT_TRUE(outbound->Start(sync::Context()));
  ASSERT_TRUE(inbound->Start(sync::Context()));
  // RawValue stands for bytes already encoded, so 1, 2, 3 travel without a further RLP header and
  // arrive unchanged.
  ASSERT_TRUE(
      outbound->Send(common::ChannelIDHeader, rlp::RawValue(std::vector<uint8_t>{1, 2, 3})));
  auto m = got.RecvFor(sync::Context(), 30s);
  ASSERT_TRUE(m) << "no message after the handshake";
  EXPECT_EQ(*m, (std::vector<uint8_t>{1, 2, 3}));
  outbound->Stop();
  inbound->Stop();
}

// The far end scripted by hand: its NodeInfo, the extra items given, and then the
// encrypted handshake proving `prove`'s key.
struct Script {
  // Sent in order after the NodeInfo, each as its own RLP string. "EOH" ends the plain part, so a
  // script meant to reach the key exchange has to contain it.
  std::vector<std::string> items;
  bool announce_other_key = false;
  bool silent = false;
};

struct Outcome {
  Status st;
  std::shared_ptr<Peer> peer;
};

// Dials a scripted far end and returns the result of our Handshake with the peer, which is null if
// dialling failed.
Outcome RunAgainst(const Script& sc, PeerConfig cfg = GetDefaultPeerConfig()) {
  Sockets s;
  auto own = Info(7001);
  auto fake_key = crypto::GenerateKeyPair()->first;
  auto announced = fake_key;
  if (sc.announce_other_key) {
    // Keys whose roles fit together, so that the exchange itself passes: we answer the
    // announced key, and the fake opens towards us with the key it really holds.
    for (;;) {
      announced = crypto::GenerateKeyPair()->first;
      // Both ends must agree on who opens. We judge by the announced key and the fake by the one
      // it holds, so keys are redrawn until both judgements make the fake the initiator; otherwise
      // the exchange could break before the identity check is reached.
      if (!connection::isInitiator(own.PubKeyBytes, announced.PublicKey().ToBytes()) &&
          connection::isInitiator(fake_key.PublicKey().ToBytes(), own.PubKeyBytes)) {
        break;
      }
      own = Info(7001);
      fake_key = crypto::GenerateKeyPair()->first;
    }
  }
  Outcome out;
  sync::TaskGroup tasks;
  // Owned outside the task so that the connection stays open when the task returns. A silent far
  // end must leave our handshake waiting, not show it a closed socket.
  std::unique_ptr<Connection> fake;
  EXPECT_TRUE(tasks.Go([&] {
    auto c = s.listener->Accept();
    if (!c) return;
    fake = Connection::CreateConnection(std::move(*c), {});
    if (sc.silent) return;
    auto info = types::CreateLocalNodeInfo(announced, 9000);
    auto* w = fake->GetBufNetconn();
    (void)w->Write(*rlp::EncodeToBytes(info));
    for (const auto& item : sc.items) (void)w->Write(*rlp::EncodeToBytes(item));
    // Read what the peer sends up to its "EOH".
    rlp::Stream in(fake->GetBufReader(), 1024);
    types::NodeInfo theirs;
    if (!in.Decode(&theirs)) return;
    // The plain items must be consumed to the end, or those left over would be taken for the start
    // of the encrypted handshake.
    for (;;) {
      auto b = in.Bytes();
      if (!b || std::string(b->begin(), b->end()) == "EOH") break;
    }
    auto [their_key, st] = crypto::PublicKeyFromBytes(theirs.PubKeyBytes);
    if (fake->DoEncHandshake(fake_key, their_key)) (void)fake->ConfirmSession();
  }));
  auto p = Peer::CreateOutboundPeer(s.addr, cfg, {});
  EXPECT_TRUE(p);
  if (!p) return out;
  out.peer = *p;
  out.st = out.peer->Handshake(own, "privatenet", "2");
  // Has to precede the wait: the fake may still be blocked reading, and closing our end releases
  // it.
  if (!out.st) out.peer->Stop();  // the caller closes on failure
  tasks.Wait();
  return out;
}

TEST(Peer, HandshakeAgainstScriptedPeers) {
  {
    SCOPED_TRACE("EOH straight after the NodeInfo");
    auto o = RunAgainst({{"EOH"}});
    ASSERT_TRUE(o.st) << o.st.error().message();
    // With no items there is no chain ID to compare and no type to parse, so the handshake passes
    // and the type stays invalid.
    EXPECT_EQ(o.peer->NodeType(), common::NodeTypeInvalid);
  }
  {
    SCOPED_TRACE("a type that is no number, and items before EOH");
    log::LogCapture cap(Logger().logger());
    // An unreadable type is logged and treated as a blockchain node, and the items between it and
    // "EOH" are ignored.
    auto o = RunAgainst({{"privatenet", "x7", "extra", "more", "EOH"}});
    ASSERT_TRUE(o.st) << o.st.error().message();
    EXPECT_EQ(o.peer->NodeType(), common::NodeTypeBlockchainNode);
    EXPECT_NE(cap.Contents().find("Cannot parse the peer type: x7"), std::string::npos);
  }
  {
    SCOPED_TRACE("another chain");
    log::LogCapture cap(Logger().logger());
    auto o = RunAgainst({{"testnet", "2", "EOH"}});
    ASSERT_FALSE(o.st);
    EXPECT_EQ(o.st.error().message(),
              "ChainID mismatch: peer chainID: testnet, local ChainID: privatenet");
    EXPECT_NE(cap.Contents().find("Error during handshake/recv extra info: ChainID mismatch"),
              std::string::npos);
  }
  {
    SCOPED_TRACE("announces one key, proves another");
    log::LogCapture cap(Logger().logger());
    Script sc{{"privatenet", "2", "EOH"}};
    sc.announce_other_key = true;
    auto o = RunAgainst(sc);
    ASSERT_FALSE(o.st);
    EXPECT_EQ(o.st.error().message().rfind("expected remote address: ", 0), 0u)
        << o.st.error().message();
    EXPECT_NE(cap.Contents().find("Error during handshake/key exchange: expected remote address"),
              std::string::npos);
  }
  {
    SCOPED_TRACE("more than 1024 bytes before EOH");
    // The 1100-byte item alone exceeds the limit, so the read fails before "EOH" is reached.
    auto o = RunAgainst({{"privatenet", "2", std::string(1100, 'a'), "EOH"}});
    ASSERT_FALSE(o.st);
  }
  {
    SCOPED_TRACE("a silent peer");
    PeerConfig cfg;
    cfg.HandshakeTimeout = 1s;
    auto start = std::chrono::steady_clock::now();
    Script sc;
    sc.silent = true;
    auto o = RunAgainst(sc, cfg);
    ASSERT_FALSE(o.st);
    EXPECT_TRUE(o.st.error().Is(net::kErrTimeout)) << o.st.error().message();
    // Shows that the failure came from waiting out the timeout; 900 ms leaves some slack below the
    // configured second.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  }
}

}  // namespace
}  // namespace corvex::p2p::peer
