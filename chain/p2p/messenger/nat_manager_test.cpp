// The NAT manager: the channel-11 notice on the wire and its effect on a peer of a real
// peer table, and the renewal loop against a NAT-PMP gateway of the test's own on
// 127.0.0.1:5351, announcing through a recording network.
#include "chain/p2p/messenger/nat_manager.h"

#include <gtest/gtest.h>

#include "chain/p2p/fake_network_test_util.h"
#include "platform/nat/fake_natpmp_test_util.h"
#include "platform/net/mem_stream.h"
#include "platform/testkit/testkit.h"

namespace corvex::p2p::messenger {
namespace {

using namespace std::chrono_literals;

// Builds the peer from ready-made node info instead of a handshake, and never starts it. The fresh
// key gives each peer its own ID, and the address comes from addr, not from the empty stream.
std::shared_ptr<peer::Peer> MakePeer(const std::string& addr) {
  static const std::vector<uint8_t> none;
  auto c = connection::Connection::CreateConnection(std::make_unique<net::MemStream>(none), {});
  return peer::Peer::CreatePeerWithInfo(
      std::move(c), types::CreateLocalNodeInfo(crypto::GenerateKeyPair()->first, 7001),
      common::NodeTypeBlockchainNode, *netutil::NewNetAddressString(addr), true);
}

// Pins the encoding in both directions. In RLP, c3 opens a list of 3 payload bytes, 82 a string of
// 2 bytes, and 0x7531 is 30001.
TEST(NATMappingMessage, WireForm) {
  NATManager m(7001);
  auto bytes = m.EncodeMessage(NATMappingMessage{30001});
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, (std::vector<uint8_t>{0xc3, 0x82, 0x75, 0x31}));
  EXPECT_EQ(m.GetChannelIDs(), std::vector<common::ChannelIDEnum>{common::ChannelIDNATMapping});

  const std::vector<uint8_t> wire{0xc3, 0x82, 0x75, 0x31};
  auto parsed = m.ParseMessage("0xA", common::ChannelIDNATMapping, wire);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->PeerID, "0xA");
  EXPECT_EQ(std::any_cast<NATMappingMessage>(parsed->Content).EPort, 30001);
  // In order: no input at all, a list that promises 3 bytes but holds 2, the value 65536, which is
  // one too large for uint16_t, and a valid notice followed by a stray byte.
  for (std::vector<uint8_t> bad :
       std::vector<std::vector<uint8_t>>{{},
                                         {0xc3, 0x82, 0x75},
                                         {0xc4, 0x83, 0x01, 0x00, 0x00},
                                         {0xc3, 0x82, 0x75, 0x31, 0x00}}) {
    EXPECT_FALSE(m.ParseMessage("0xA", common::ChannelIDNATMapping, bad)) << bad.size();
  }
}

// Follows one notice through the three places that hold the address: the peer itself, the table's
// lookup by address and the stored list.
TEST(NATManagerHandle, SetsThePeersPortEverywhere) {
  testkit::TempDir dir;
  auto table = peer::PeerTable::CreatePeerTable((dir.path() / "peer_table").string(), 10);
  auto p = MakePeer("1.2.3.4:7001");
  ASSERT_TRUE(table->AddPeer(p));
  NATManager m(7001);
  FakeNetwork net;
  m.SetMessenger(&net, table.get());

  types::Message msg{p->ID(), common::ChannelIDNATMapping, NATMappingMessage{30001}};
  ASSERT_TRUE(m.HandleMessage(msg));
  EXPECT_EQ(p->NetAddress()->String(), "1.2.3.4:30001");
  auto moved = *netutil::NewNetAddressString("1.2.3.4:30001");
  EXPECT_EQ(table->GetPeerWithAddr(*moved), p) << "the address index follows";
  auto old = *netutil::NewNetAddressString("1.2.3.4:7001");
  EXPECT_EQ(table->GetPeerWithAddr(*old), nullptr);
  // The stored list is read back only after a flush, so the check doesn't depend on when the table
  // writes by itself.
  table->Flush();
  auto stored = table->RetrievePreviousPeers();
  ASSERT_TRUE(stored && stored->size() == 1);
  EXPECT_EQ((*stored)[0]->String(), "1.2.3.4:30001") << "the stored list follows";

  auto unknown = m.HandleMessage({"0xB", common::ChannelIDNATMapping, NATMappingMessage{1}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Cannot find peer 0xB in the peer table");
  // The sender is known here, so only the channel check can refuse the notice. The port still
  // being 30001 afterwards shows that the check comes before the table is touched.
  auto wrong = m.HandleMessage({p->ID(), common::ChannelIDPeerDiscovery, NATMappingMessage{1}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "Invalid channelID for the NATMappingMessageHandler: 8");
  EXPECT_EQ(p->NetAddress()->String(), "1.2.3.4:30001");
}

TEST(NATManagerMapping, WithoutGatewayKeepsTheInternalPortAndStartsNothing) {
  NATManager m(7001, 50ms);
  FakeNetwork net;
  m.SetMessenger(&net, nullptr);
  auto [port, err] = m.NatMapping(7001);
  EXPECT_EQ(port, 7001);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "No available NAT device");
  ASSERT_TRUE(m.Start(sync::Context()));
  // One second is twenty pulses of 50 ms. A running loop would have announced 7001 on its first
  // pass, because eport_ starts at 0.
  EXPECT_FALSE(net.WaitUntil([&] { return !net.Records().empty(); }, 1s))
      << "no renewal without a gateway";
  // The loop reaches net through a raw pointer, and net, declared after m, is destroyed before it.
  // Stopping and joining here keeps a renewal from using a dead network; the next test ends the
  // same way.
  m.Stop();
  m.Wait();
}

TEST(NATManagerMapping, RenewsAndAnnouncesOnlyChanges) {
  corvex::nat::FakeNatPmp gw;
  if (!gw.bound()) GTEST_SKIP() << "127.0.0.1:5351 is taken by another test";
  NATManager m(7001, 100ms);
  FakeNetwork net;
  m.SetMessenger(&net, nullptr);
  nat::DiscoverOptions o;
  o.natpmpGateway = "127.0.0.1";
  // With UPnP off, discovery can't pick up a real router on the machine's network instead of the
  // test's gateway.
  o.upnp = false;
  ASSERT_TRUE(m.DiscoverGateway(o));
  auto [mapped, err] = m.NatMapping(7001);
  ASSERT_TRUE(err) << err.error().message();
  // The bound also guarantees that the mapped port differs from 7001; otherwise the fallback at
  // the end would be no change and would not be broadcast.
  ASSERT_GE(mapped, 10000);

  ASSERT_TRUE(m.Start(sync::Context()));
  // Collects the announced ports in order, and checks kind, audience and channel of every record
  // again on each call.
  auto broadcasts = [&] {
    std::vector<uint16_t> ports;
    for (const auto& r : net.Records()) {
      EXPECT_EQ(r.kind, FakeNetwork::Sent::kBroadcast);
      EXPECT_FALSE(r.skipNimbarNode) << "Nimbar peers are told too";
      EXPECT_EQ(r.message.ChannelID, common::ChannelIDNATMapping);
      ports.push_back(std::any_cast<NATMappingMessage>(r.message.Content).EPort);
    }
    return ports;
  };
  ASSERT_TRUE(net.WaitUntil([&] { return !broadcasts().empty(); }, 20s)) << "first renewal";
  // The direct NatMapping call above leaves eport_ at 0, so the first renewal announces this port
  // although it was mapped before.
  EXPECT_EQ(broadcasts(), std::vector<uint16_t>{static_cast<uint16_t>(mapped)});
  EXPECT_EQ(m.eport(), mapped);
  // Waiting for further gateway requests proves that the loop kept renewing, so the single
  // broadcast is due to the comparison with eport_ and not to an idle loop.
  ASSERT_TRUE(net.WaitUntil([&] { return gw.requests().size() >= 4; }, 20s)) << "more renewals";
  EXPECT_EQ(broadcasts().size(), 1u) << "an unchanged port is not announced again";
  for (const auto& r : gw.requests()) EXPECT_EQ(r.external, mapped) << "renewals ask the same port";

  SCOPED_TRACE("the gateway refuses: the internal port is announced");
  // From here NatMapping returns 7001 with an error. The loop logs the error and announces 7001 as
  // a change from the mapped port.
  gw.result = 2;
  ASSERT_TRUE(net.WaitUntil([&] { return broadcasts().size() == 2; }, 20s)) << "fallback";
  EXPECT_EQ(broadcasts()[1], 7001);
  m.Stop();
  m.Wait();
}

}  // namespace
}  // namespace corvex::p2p::messenger
