// Routing discovery on DHTs of ours on 127.0.0.1: the advertise interval rules, and five
// hosts, one of them a DHT server, finding and dialling an advertiser.
#include "platform/libp2p/discovery/routing_discovery.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "platform/libp2p/discovery/backoff_connector.h"
#include "platform/libp2p/kaddht/dht_test_util.h"
#include "platform/libp2p/multihash.h"
#include "platform/net/tcp.h"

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
  // ADD_PROVIDER has no answer: Advertise returns once the record is sent, and the server
  // may store it a moment after a finder has asked. So a finder searches again until it
  // finds the advertiser, as topic discovery does while a topic has too few peers.
  for (size_t i = 1; i < nodes.size(); i++) {
    SCOPED_TRACE("finder " + std::to_string(i));
    RoutingDiscovery disc(*nodes[i]->dht);
    std::optional<AddrInfo> found;
    int searches = 0;
    do {
      searches++;
      auto peers = disc.FindPeers(d.ctx, "floodsub:t", {Limit(100), TTL(60s)});
      ASSERT_TRUE(peers) << peers.error().message();
      while (auto p = (*peers)->Recv(d.ctx)) {
        if (p->id == advertiser.id()) found = *p;
      }
    } while (!found && !d.ctx.WaitFor(200ms));
    ASSERT_TRUE(found) << "the advertiser was not found in " << searches << " searches";
    ASSERT_FALSE(found->addrs.empty());
    auto full = Multiaddr::Parse(found->addrs[0].ToString() + "/p2p/" + found->id.ToString());
    auto c = nodes[i]->host->Connect(*full, d.ctx);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_TRUE(nodes[i]->host->Connected(advertiser.id()));
  }
  EXPECT_LT(sync::Clock::now() - start, 15s);
}

size_t ThreadsAlive() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// A DHT server that answers every request at once: FIND_NODE with no closer peers (so it is
// admitted and asked again), GET_PROVIDERS with 1,000 providers never seen before, each
// at an address that takes connections and never answers.
struct ProviderFlood {
  ProviderFlood() {
    tarpit = *net::TcpListener::Listen({"127.0.0.1", 0});
    node = kaddht::testutil::MakeNode(Mode::kServer, {}, false);
    auto addr = Multiaddr::Parse("/ip4/127.0.0.1/tcp/" + std::to_string(tarpit->addr().port));
    node->host->SetStreamHandler(
        kaddht::kProtocol,
        [this, a = addr->bytes()](std::shared_ptr<host::YamuxStream> s, const PeerId&) {
          while (true) {
            auto req = s->ReadLengthPrefixed(kaddht::kMaxRequestSize);
            if (!req) return;
            auto m = kaddht::Message::Parse(*req);
            if (!m) return;
            kaddht::Message reply;
            reply.type = m->type;
            reply.key = m->key;
            if (m->type == kaddht::MessageType::kGetProviders) {
              answers++;
              for (int i = 0; i < 1000; i++) {
                std::vector<uint8_t> seed(32);
                RAND_bytes(seed.data(), static_cast<int>(seed.size()));
                reply.provider_peers.push_back({Sha256Multihash(seed), {a}, 0});
              }
            }
            if (m->type == kaddht::MessageType::kAddProvider) continue;  // no answer
            if (!s->WriteLengthPrefixed(reply.Marshal())) return;
          }
        });
  }
  ~ProviderFlood() {
    node->host->Stop();
    tarpit->Close();
  }
  std::unique_ptr<net::TcpListener> tarpit;  // accepts nothing: its backlog fills and holds
  std::unique_ptr<kaddht::testutil::Node> node;
  std::atomic<int> answers{0};
};

// The node searches a thousand times against a server that answers each search with 1,000
// made-up providers, and dials what it finds as topic discovery does, under a context that
// outlives every search (topic discovery dials under the engine's): each dial hangs at the
// tarpit until the host's own timeouts end it, seconds later, so unbounded dials would pile
// up search after search. The peer store stays within its bound, the dials in flight and
// the threads within theirs, and the node still serves the DHT.
TEST(Discovery, AProviderFloodLeavesTheNodeBoundedAndServing) {
  ProviderFlood flood;
  auto node = MakeNode(Mode::kServer);
  Connect(*node, *flood.node);
  ASSERT_TRUE(kaddht::testutil::Eventually(
      [&] { return node->dht->routing_table().Contains(flood.node->id()); }));
  auto own = NamespaceCid("floodsub:own").multihash;
  {
    Deadline d(30s);
    ASSERT_TRUE(node->dht->Provide(d.ctx, own));
  }
  BackoffConnector connector(*node->host, 100, 2min,
                             ExponentialBackoff({}, std::make_shared<LockedRandom>(7)));
  ASSERT_TRUE(connector.Start());
  // Declared after the connector: it ends the hanging dials before the connector waits.
  Deadline dials(30min);
  size_t most_dials = 0;
  RoutingDiscovery disc(*node->dht);

  const size_t baseline = ThreadsAlive();
  std::atomic<size_t> most{baseline};
  std::atomic<bool> done{false};
  sync::TaskGroup sampler;
  EXPECT_TRUE(sampler.Go([&] {
    while (!done) {
      size_t n = ThreadsAlive();
      if (n > most) most = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }));
  // Stops the sampler however the test leaves (a failed step returns early), before the
  // task group waits for it.
  struct StopSampler {
    std::atomic<bool>& done;
    ~StopSampler() { done = true; }
  } stop_sampler{done};
  size_t found = 0;
  const size_t searches = 1000;
  const size_t stored_before = node->host->peer_store().size();
  for (size_t i = 0; i < searches; i++) {
    Deadline d(30s);
    auto peers = disc.FindPeers(d.ctx, "floodsub:t" + std::to_string(i), {Limit(100)});
    ASSERT_TRUE(peers) << "search " << i << ": " << peers.error().message();
    // What the connector reads is counted by a second reader of a copy of the stream.
    auto copy = std::make_shared<sync::Chan<AddrInfo>>(100);
    while (auto p = (*peers)->Recv(d.ctx)) {
      found++;
      copy->TrySend(*p);
    }
    copy->Close();
    // Below the store's bound, only the hundred providers asked for are stored, not the
    // thousand of the answer.
    if (i < 10) {
      ASSERT_LE(node->host->peer_store().size(), stored_before + (i + 1) * 100) << "search " << i;
    }
    connector.Connect(dials.ctx, *copy);
    const size_t in_flight = connector.dials_in_flight();
    ASSERT_LE(in_flight, kMaxDialsInFlight) << "search " << i;
    ASSERT_LE(connector.dials_waiting(), 100u) << "search " << i << ": the backlog's bound";
    most_dials = std::max(most_dials, in_flight);
  }
  EXPECT_EQ(most_dials, kMaxDialsInFlight)
      << "the dials did not hang at the tarpit, so the bound was never tried";
  done = true;
  sampler.Wait();
  EXPECT_EQ(flood.answers.load(), static_cast<int>(searches)) << "one answer per search";
  EXPECT_EQ(found, searches * 100) << "each search keeps the hundred it asked for";
  size_t bound = host::PeerStoreOptions{}.max_peers;
  EXPECT_LE(node->host->peer_store().size(), bound + 2) << "the bound, and the connected peers";
  EXPECT_GE(connector.dials(), kMaxDialsInFlight) << "the flood's addresses were dialled";
  EXPECT_LE(most.load(), baseline + kMaxDialsInFlight + 32)
      << "threads: " << baseline << " at the start, " << most.load() << " at most";
  std::cout << "[ flood ] " << searches << " searches, " << found << " providers kept, "
            << node->host->peer_store().size() << " peer store entries (bound " << bound << "), "
            << connector.dials() << " dials, threads " << baseline << " -> at most " << most.load()
            << "\n";

  // The node still answers: a newcomer finds the node's own provider record through it.
  // The newcomer may also learn of the flood's server and hear its thousand made-up
  // providers first, so the node's record is looked for among all the search brings, not
  // taken to be the first.
  auto newcomer = MakeNode(Mode::kClient);
  Connect(*newcomer, *node);
  ASSERT_TRUE(kaddht::testutil::Eventually(
      [&] { return newcomer->dht->routing_table().Contains(node->id()); }));
  Deadline d(30s);
  auto providers = newcomer->dht->FindProvidersAsync(d.ctx, own, 1001);
  size_t heard = 0;
  bool found_node = false;
  while (auto p = providers->Recv(d.ctx)) {
    heard++;
    if (p->id == node->id()) {
      found_node = true;
      break;
    }
  }
  EXPECT_TRUE(found_node) << "the node's own record was not among the " << heard
                          << " providers the newcomer heard after the flood";
}

}  // namespace
}  // namespace corvex::libp2p::discovery
