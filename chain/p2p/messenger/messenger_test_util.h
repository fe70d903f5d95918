// Fixtures for the discovery and messenger tests: the settings they start from, a node
// (a real messenger on 127.0.0.1 with a free port, its own peer-table store and short
// discovery periods) with an inbox on channel 7, and waits bounded in seconds.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chain/crypto/keys/keys.h"
#include "chain/p2p/messenger/messenger.h"
#include "chain/p2p/netutil/upnp.h"
#include "platform/config/reader.h"
#include "platform/net/mem_stream.h"
#include "platform/testkit/testkit.h"

namespace corvex::p2p::messenger {

using namespace std::chrono_literals;

inline void ResetP2PSettings() {
  auto& cfg = config::Global();
  cfg.Set("genesis.chainID", "corvex_testnet");
  cfg.Set("node.type", 1);
  cfg.Set("p2p.seedPeerOnly", false);
  cfg.Set("p2p.seedPeerOnlyOutbound", false);
  cfg.Set("p2p.maxNumPeers", 64);
  cfg.Set("p2p.minNumPeers", 32);
  cfg.Set("p2p.isBootstrapNode", false);
  cfg.Set("p2p.connectionFIFO", false);
  cfg.Set("p2p.maxConnections", 2048);
  cfg.Set("p2p.natMapping", false);
  cfg.Set("p2p.maxNumPersistentPeers", 10);
}

// The listener needs an IPv4 address outside 127/8 to name as its external address.
inline bool HaveExternalIPv4() { return static_cast<bool>(netutil::LocalIPv4()); }

// Polls cond until it holds or the bound passes.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds bound = 60s) {
  return testkit::Eventually(cond, bound);
}

// Serves channel 7 with text messages and keeps what arrives, by sender.
class Inbox : public MessageHandler {
 public:
  Expected<common::Bytes> EncodeMessage(const std::any& message) override {
    const auto* s = std::any_cast<std::string>(&message);
    if (!s) return Fail(Error("inbox: not a text"));
    return common::Bytes(std::vector<uint8_t>(s->begin(), s->end()));
  }
  std::vector<common::ChannelIDEnum> GetChannelIDs() override {
    return {common::ChannelIDTransaction};
  }
  Status HandleMessage(const types::Message& m) override {
    std::lock_guard lock(mu_);
    got_[std::any_cast<std::string>(m.Content)].push_back(m.PeerID);
    total_++;
    cv_.notify_all();
    return {};
  }
  Expected<types::Message> ParseMessage(const std::string& peerID, common::ChannelIDEnum ch,
                                        std::span<const uint8_t> b) override {
    return types::Message{peerID, ch, std::string(b.begin(), b.end())};
  }
  // The senders of one text, in arrival order.
  std::vector<std::string> From(const std::string& text) {
    std::lock_guard lock(mu_);
    return got_[text];
  }
  size_t total() {
    std::lock_guard lock(mu_);
    return total_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<std::string>> got_;
  size_t total_ = 0;
};

struct TestNode {
  crypto::PrivateKey key = crypto::GenerateKeyPair()->first;
  std::unique_ptr<Messenger> m;
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();

  std::string Address() const { return "127.0.0.1:" + std::to_string(m->ListenPort()); }
};

inline MessengerOptions FastOptions(const testkit::TempDir& dir, const std::string& name) {
  MessengerOptions o;
  o.peerTablePath = (dir.path() / name).string();
  o.listenHost = "127.0.0.1";
  o.timings.pulse = 300ms;
  o.timings.lowConnectivityCheck = 1s;
  o.timings.highConnectivityCheck = 500ms;
  o.timings.maxDialWait = 100ms;
  o.timings.redialWait = 200ms;
  // Every node of a test shares 127.0.0.1, so the per-IP windows are kept short.
  o.coolOff = {.admitted = 0ms, .failedHandshake = 0ms};
  return o;
}

// A started node with the given seeds and key.
inline std::unique_ptr<TestNode> StartNodeWithKey(const testkit::TempDir& dir,
                                                  const std::string& name,
                                                  const std::vector<std::string>& seeds,
                                                  const crypto::PrivateKey& key,
                                                  const MessengerOptions* options = nullptr) {
  auto n = std::make_unique<TestNode>();
  n->key = key;
  auto m = CreateMessenger(n->key, seeds, 0, "", false, true, "tcp",
                           options ? *options : FastOptions(dir, name));
  EXPECT_TRUE(m) << name << ": create: " << (m ? "" : m.error().message());
  if (!m) return nullptr;
  n->m = std::move(*m);
  n->m->RegisterMessageHandler(n->inbox);
  auto st = n->m->Start(sync::Context());
  EXPECT_TRUE(st) << name << ": start";
  return n;
}

// A started node with the given seeds.
inline std::unique_ptr<TestNode> StartNode(const testkit::TempDir& dir, const std::string& name,
                                           const std::vector<std::string>& seeds,
                                           const MessengerOptions* options = nullptr) {
  return StartNodeWithKey(dir, name, seeds, crypto::GenerateKeyPair()->first, options);
}

// How often needle occurs in haystack (log lines, in the tests that capture them).
inline size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    n++;
  }
  return n;
}

// Tests of live nodes on 127.0.0.1: the settings reset around each, a folder for the
// nodes' stores, and a skip where the listener finds no external address.
class LiveNodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveExternalIPv4()) GTEST_SKIP() << "the listener needs an IPv4 address outside 127/8";
    ResetP2PSettings();
  }
  void TearDown() override { ResetP2PSettings(); }
  testkit::TempDir dir_;
};

// A peer for a table, on a connection that never runs: what the table-only rules see.
inline std::shared_ptr<peer::Peer> TablePeer(const std::string& addr,
                                             common::NodeType type = common::NodeTypeBlockchainNode,
                                             bool seed = false) {
  static const std::vector<uint8_t> none;
  auto c = connection::Connection::CreateConnection(std::make_unique<net::MemStream>(none), {});
  auto p = peer::Peer::CreatePeerWithInfo(
      std::move(c), types::CreateLocalNodeInfo(crypto::GenerateKeyPair()->first, 7001), type,
      *netutil::NewNetAddressString(addr), true);
  p->SetSeed(seed);
  return p;
}

// Entries of /proc/self/task or /proc/self/fd.
inline size_t CountEntries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) n++;
  return n;
}

}  // namespace corvex::p2p::messenger
