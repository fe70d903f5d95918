// Routing discovery on DHTs of ours on 127.0.0.1: the advertise interval rules, and five
// hosts, one of them a DHT server, finding and dialling an advertiser.
#include "platform/libp2p/discovery/routing_discovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/libp2p/kaddht/dht_test_util.h"

namespace corvex::libp2p::discovery {
namespace {

using namespace std::chrono_literals;
using kaddht::Mode;
using kaddht::testutil::Connect;
using kaddht::testutil::Deadline;
using kaddht::testutil::MakeNode;

TEST(Discovery, OptionsApplyInOrderAndTheLastWins) {
  auto o = Apply({Limit(5), TTL(10s), Limit(100), TTL(60s)});
  EXPECT_EQ(o.limit, 100u);
  EXPECT_EQ(o.ttl, sync::Duration(60s));
  EXPECT_EQ(Apply({}).limit, 0u);
  // The namespace's content ID: CIDv1, raw, sha2-256 of the bytes, nothing added.
  auto cid = NamespaceCid("floodsub:t");
  EXPECT_EQ(cid.ToString(), "bafkreifoxkm4gpa3dxesjkm627edh5sowyagjf34lvntkpmbsewzaeyyzu");
}

TEST(Discovery, AdvertiseIntervalIsTheTtlWithinThreeHours) {
  auto server = MakeNode(Mode::kServer), node = MakeNode(Mode::kClient);
  RoutingDiscovery alone(*node->dht);
  {
    SCOPED_TRACE("no server to take the record: an error, no interval");
    Deadline d(30s);
    EXPECT_FALSE(alone.Advertise(d.ctx, "floodsub:t", {TTL(60s)}));
  }
  Connect(*node, *server);
  ASSERT_TRUE(kaddht::testutil::Eventually(
      [&] { return node->dht->routing_table().Contains(server->id()); }));
  struct Case {
    const char* name;
    std::vector<Option> opts;
    sync::Duration want;
  } cases[] = {
      {"60 s", {TTL(60s)}, 60s},
      {"none given", {}, 3h},
      {"4 h", {TTL(4h)}, 3h},
      {"3 h exactly", {TTL(3h)}, 3h},
      {"the later option wins", {TTL(1s), TTL(90s)}, 90s},
  };
  RoutingDiscovery disc(*node->dht);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Deadline d(60s);
    auto r = disc.Advertise(d.ctx, "floodsub:t", c.opts);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(Discovery, FiveHostsFindAndDialAnAdvertiserWithinFifteenSeconds) {
  auto server = MakeNode(Mode::kServer);
  std::vector<std::unique_ptr<kaddht::testutil::Node>> nodes;
  for (int i = 0; i < 4; i++) {
    nodes.push_back(MakeNode(Mode::kAuto));
    SCOPED_TRACE("bootstrap " + std::to_string(i));
    Connect(*nodes.back(), *server);
  }
  for (auto& n : nodes) {
    ASSERT_TRUE(kaddht::testutil::Eventually([&] {
      return n->dht->routing_table().Contains(server->id());
    })) << "the server in every table";
    EXPECT_FALSE(n->dht->server_mode()) << "automatic mode on loopback: a client";
  }
  auto& advertiser = *nodes[0];
  auto start = sync::Clock::now();
  Deadline d(15s);
  RoutingDiscovery adv(*advertiser.dht);
  auto interval = adv.Advertise(d.ctx, "floodsub:t", {Limit(100), TTL(60s)});
  ASSERT_TRUE(interval) << interval.error().message();
  EXPECT_EQ(*interval, sync::Duration(60s));
  for (size_t i = 1; i < nodes.size(); i++) {
    SCOPED_TRACE("finder " + std::to_string(i));
    RoutingDiscovery disc(*nodes[i]->dht);
    auto peers = disc.FindPeers(d.ctx, "floodsub:t", {Limit(100), TTL(60s)});
    ASSERT_TRUE(peers) << peers.error().message();
    std::optional<AddrInfo> found;
    while (auto p = (*peers)->Recv(d.ctx)) {
      if (p->id == advertiser.id()) found = *p;
    }
    ASSERT_TRUE(found) << "the advertiser was not found";
    ASSERT_FALSE(found->addrs.empty());
    auto full = Multiaddr::Parse(found->addrs[0].ToString() + "/p2p/" + found->id.ToString());
    auto c = nodes[i]->host->Connect(*full, d.ctx);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_TRUE(nodes[i]->host->Connected(advertiser.id()));
  }
  EXPECT_LT(sync::Clock::now() - start, 15s);
}

}  // namespace
}  // namespace corvex::libp2p::discovery
