#include "chain/p2pl/messenger/messenger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "platform/config/reader.h"
#include "platform/libp2p/crypto/keys.h"
#include "platform/testkit/testkit.h"

namespace corvex::p2pl::messenger {
namespace {

using namespace std::chrono_literals;
using corvex::common::Bytes;
using corvex::common::ChannelIDEnum;

constexpr char kPrefix[] = "/corvex/test/chain/";

// Serves the vote and block channels: content is the bytes themselves; what arrives is
// queued for the test.
class RecordingHandler : public p2p::MessageHandler {
 public:
  Expected<Bytes> EncodeMessage(const std::any& message) override {
    if (const auto* b = std::any_cast<Bytes>(&message)) return *b;
    return Fail("not bytes");
  }
  std::vector<ChannelIDEnum> GetChannelIDs() override {
    return {corvex::common::ChannelIDVote, corvex::common::ChannelIDBlock};
  }
  Status HandleMessage(const p2p::types::Message& message) override {
    received.TrySend(message);
    return {};
  }
  Expected<p2p::types::Message> ParseMessage(const std::string& peerID, ChannelIDEnum channelID,
                                             std::span<const uint8_t> raw) override {
    return p2p::types::Message{peerID, channelID, Bytes(raw.begin(), raw.end())};
  }

  sync::Chan<p2p::types::Message> received{64};
};

// An in-memory topic bus shared by the nodes of a test, each with its own view.
struct Bus {
  std::mutex mu;
  std::multimap<std::string, std::shared_ptr<sync::Chan<PubSubMessage>>> subs;
};

class BusSubscription : public Subscription {
 public:
  explicit BusSubscription(std::shared_ptr<sync::Chan<PubSubMessage>> q) : q_(std::move(q)) {}
  Expected<PubSubMessage> Next(const sync::Context& ctx) override {
    auto m = q_->Recv(ctx);
    if (!m) return Fail("subscription ended");
    return std::move(*m);
  }
  void Cancel() override { q_->Close(); }

 private:
  std::shared_ptr<sync::Chan<PubSubMessage>> q_;
};

class BusView : public PubSub {
 public:
  BusView(std::shared_ptr<Bus> bus, libp2p::PeerId self) : bus_(std::move(bus)), self_(self) {}
  Status Publish(const std::string& topic, std::span<const uint8_t> data) override {
    std::lock_guard<std::mutex> lock(bus_->mu);
    auto [from, to] = bus_->subs.equal_range(topic);
    for (auto it = from; it != to; ++it) {
      it->second->TrySend(PubSubMessage{self_, {data.begin(), data.end()}});
    }
    return {};
  }
  Expected<std::shared_ptr<Subscription>> Subscribe(const std::string& topic) override {
    auto q = std::make_shared<sync::Chan<PubSubMessage>>(64);
    std::lock_guard<std::mutex> lock(bus_->mu);
    bus_->subs.emplace(topic, q);
    return std::shared_ptr<Subscription>(std::make_shared<BusSubscription>(q));
  }

 private:
  std::shared_ptr<Bus> bus_;
  libp2p::PeerId self_;
};

// Counts the bootstrap queries; every one fails, which the messenger only logs.
class CountingDHT : public DHT {
 public:
  Status Bootstrap(const sync::Context&) override {
    calls++;
    return Fail("no routing peers");
  }
  std::atomic<int> calls{0};
};

struct Node {
  std::unique_ptr<libp2p::host::Host> host;
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  std::shared_ptr<CountingDHT> dht = std::make_shared<CountingDHT>();
  std::unique_ptr<Messenger> messenger;
};

std::unique_ptr<Node> MakeNode(const std::shared_ptr<Bus>& bus,
                               std::vector<libp2p::AddrInfo> seeds = {}) {
  auto n = std::make_unique<Node>();
  libp2p::host::HostOptions o{
      *libp2p::crypto::PrivateKey::Generate(libp2p::crypto::KeyType::kEd25519),
      {*libp2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")}};
  o.log = [](const std::string&) {};
  n->host = std::make_unique<libp2p::host::Host>(std::move(o));
  EXPECT_TRUE(n->host->Start());
  MessengerOptions mo;
  mo.host = n->host.get();
  mo.pubsub = std::make_shared<BusView>(bus, n->host->id());
  mo.protocolPrefix = kPrefix;
  mo.seedPeers = std::move(seeds);
  mo.dht = n->dht;
  mo.blockBuffers = 1;
  mo.normalBuffers = 2;
  n->messenger = std::make_unique<Messenger>(std::move(mo));
  n->messenger->RegisterMessageHandler(n->handler);
  return n;
}

using testkit::Eventually;

std::optional<p2p::types::Message> Next(Node& n) {
  return n.handler->received.RecvFor(sync::Context(), 20s);
}

Bytes Pattern(size_t size, uint8_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 12));
  return b;
}

TEST(Messenger, TwoNodesOverRealHostsExchangeChannelMessages) {
  auto bus = std::make_shared<Bus>();
  auto b = MakeNode(bus);
  libp2p::AddrInfo seed{b->host->id(), b->host->Addrs()};
  auto a = MakeNode(bus, {seed});
  ASSERT_TRUE(b->messenger->Start(sync::Context()));
  ASSERT_TRUE(a->messenger->Start(sync::Context()));  // dials its seed

  const std::string aID = a->messenger->ID(), bID = b->messenger->ID();
  ASSERT_TRUE(Eventually([&] { return a->messenger->PeerExists(bID); }, 30s))
      << "step: the dialling node took its seed into the table";
  // Whichever of the two opens the streams does so 3 seconds after it took the peer in;
  // the other records them as they arrive.
  const p2p::types::Message probe{"", corvex::common::ChannelIDVote, std::any(Bytes{1, 2, 3})};
  struct Direction {
    Node* from;
    Node* to;
    std::string toID, fromID;
  };
  for (const Direction& d :
       {Direction{a.get(), b.get(), bID, aID}, Direction{b.get(), a.get(), aID, bID}}) {
    SCOPED_TRACE("from " + d.fromID + " to " + d.toID);
    ASSERT_TRUE(Eventually([&] { return d.from->messenger->Send(d.toID, probe); }, 30s))
        << "step: the vote channel's stream is up";
    auto got = Next(*d.to);
    ASSERT_TRUE(got) << "step: the probe arrived";
    EXPECT_EQ(got->PeerID, d.fromID);
    EXPECT_EQ(got->ChannelID, corvex::common::ChannelIDVote);
    EXPECT_EQ(std::any_cast<Bytes>(got->Content), (Bytes{1, 2, 3}));

    // A block of several megabytes crosses in chunks on its own channel's stream.
    auto block = Pattern(3 * 1024 * 1024 + 5, 9);
    ASSERT_TRUE(d.from->messenger->Send(
        d.toID, p2p::types::Message{"", corvex::common::ChannelIDBlock, std::any(block)}))
        << "step: block queued";
    got = Next(*d.to);
    ASSERT_TRUE(got) << "step: the block arrived";
    EXPECT_EQ(got->ChannelID, corvex::common::ChannelIDBlock);
    EXPECT_TRUE(std::any_cast<Bytes>(got->Content) == block) << "block bytes intact";
  }

  // A broadcast goes out on the channel's topic and is not handed back to its sender.
  a->messenger->Broadcast(
      p2p::types::Message{"", corvex::common::ChannelIDVote, std::any(Bytes{7})}, false);
  auto got = Next(*b);
  ASSERT_TRUE(got) << "step: the broadcast arrived";
  EXPECT_EQ(got->PeerID, aID);
  EXPECT_EQ(std::any_cast<Bytes>(got->Content), (Bytes{7}));
  EXPECT_FALSE(a->handler->received.TryRecv()) << "no echo of one's own broadcast";

  // IDs that do not decode, and peers not in the table.
  EXPECT_FALSE(a->messenger->Send("not-an-id", probe));
  EXPECT_FALSE(a->messenger->PeerExists("not-an-id"));
  EXPECT_FALSE(a->messenger->Send(aID, probe)) << "itself is no peer";

  auto urls = a->messenger->PeerURLs(false);
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(urls[0].rfind("{" + bID + ": [/ip4/127.0.0.1/tcp/", 0), 0u) << urls[0];
  EXPECT_EQ(a->messenger->Peers(false), std::vector<std::string>{bID});

  EXPECT_GE(a->dht->calls.load(), 1) << "the DHT was bootstrapped at start";

  // When b's host goes, the closed connection is reported dead and a drops b.
  b->messenger->Stop();
  b->messenger->Wait();
  b->host->Stop();
  EXPECT_TRUE(Eventually([&] { return !a->messenger->PeerExists(bID); }, 30s))
      << "step: the closed connection took the peer out of the table";
  a->messenger->Stop();
  a->messenger->Wait();
}

TEST(Messenger, WithoutReusedStreamsEachMessageTravelsAloneAndIsCapped) {
  config::Global().Set("p2p.reuseStream", false);
  auto bus = std::make_shared<Bus>();
  auto b = MakeNode(bus);
  auto a = MakeNode(bus, {libp2p::AddrInfo{b->host->id(), b->host->Addrs()}});
  ASSERT_TRUE(b->messenger->Start(sync::Context()));
  ASSERT_TRUE(a->messenger->Start(sync::Context()));
  const std::string aID = a->messenger->ID(), bID = b->messenger->ID();
  ASSERT_TRUE(Eventually(
      [&] { return a->messenger->PeerExists(bID) && b->messenger->PeerExists(aID); }, 30s))
      << "step: both nodes took the other into the table";
  // Only the node that opens streams to the other is heard: the higher ID.
  Node* from = aID > bID ? a.get() : b.get();
  Node* to = aID > bID ? b.get() : a.get();
  const std::string toID = aID > bID ? bID : aID;
  auto tooBig = Pattern(common::kMaxNormalMessageSize + 1, 3);
  bool sentBig = from->messenger->Send(
      toID, p2p::types::Message{"", corvex::common::ChannelIDVote, std::any(tooBig)});
  bool sentSmall = from->messenger->Send(
      toID, p2p::types::Message{"", corvex::common::ChannelIDVote, std::any(Bytes{4, 5})});
  EXPECT_TRUE(sentBig) << "written; the receiver refuses it";
  // Both nodes read the setting, the receiver when the stream arrives: it stays off
  // until the message is in.
  auto got = sentSmall ? Next(*to) : std::nullopt;
  config::Global().Set("p2p.reuseStream", true);  // the default, for the tests after this one
  ASSERT_TRUE(sentSmall);
  ASSERT_TRUE(got) << "step: the small message arrived";
  EXPECT_EQ(std::any_cast<Bytes>(got->Content), (Bytes{4, 5})) << "the oversized one was dropped";
}

TEST(Messenger, DirectionAndNeighbourSample) {
  auto bus = std::make_shared<Bus>();
  auto seedNode = MakeNode(bus);
  libp2p::AddrInfo seed{seedNode->host->id(), seedNode->host->Addrs()};
  auto n = MakeNode(bus, {seed});
  EXPECT_EQ(n->messenger->ProtocolOf(12), std::string(kPrefix) + "12");
  // Seeds come first even when the maximum is 0, connected or not.
  EXPECT_EQ(n->messenger->samplePeers(0), std::vector<std::string>{seed.id.ToString()});
  EXPECT_EQ(n->messenger->samplePeers(5), std::vector<std::string>{seed.id.ToString()});
}

}  // namespace
}  // namespace corvex::p2pl::messenger
