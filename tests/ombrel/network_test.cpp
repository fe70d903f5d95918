// Chain nodes as programs on a network of their own: each ombrel runs in a network
// namespace of its own on one bridge (10.77.0.N), on its default ports.
//
// Two nodes that dial each other at the same instant end with one working connection,
// every time. And the node's own job end to end: a test peer that speaks the chain's TCP
// protocol hands node A a checkpoint block; A signs its Ostrel vote with its BLS key and
// broadcasts it round after round; node B counts each reception in its vote bookkeeper
// and forwards the vote, whose signature checks out against the BLS key A publishes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chain/core/ostrel.h"
#include "chain/crypto/bls/bls.h"
#include "chain/p2p/messenger/messenger.h"
#include "platform/config/reader.h"
#include "platform/testkit/netns.h"
#include "platform/testkit/testkit.h"
#include "tests/ombrel/ombrel_node_test_util.h"

namespace corvex {
namespace {

using namespace std::chrono_literals;
using namespace ombrel_test;
using ::testing::HasSubstr;

class OmbrelNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testkit::NetnsUnavailable()) GTEST_SKIP() << *why;
    testkit::WriteFile(root_.path() / "password", std::string(kPassword) + "\n");
  }
  testkit::TempDir root_;
};

// Both nodes of a pair have the other as their seed. Each round starts both, stops each
// (SIGSTOP) as soon as it has begun its seed dial's random wait, lets that wait run out,
// and resumes both at once: the two dials, and so the two handshakes, cross. Each round
// must end with exactly one established connection, the same one seen from both sides,
// that stays. Four pairs run their rounds side by side, five each: twenty crossings in
// the time of five (a round is mostly waiting: the start's UPnP search, the dial waits,
// the connection standing).
TEST_F(OmbrelNetwork, NodesThatDialEachOtherAtOnceKeepOneConnection) {
  constexpr int kPairs = 4, kRounds = 5;
  testkit::Lan lan;
  std::vector<std::unique_ptr<Node>> nodes;
  for (int i = 0; i < 2 * kPairs; i++) {
    nodes.push_back(std::make_unique<Node>(lan, root_, std::string(1, char('a' + i))));
  }
  // Pair p is nodes 2p and 2p + 1.
  auto startAll = [&] {
    for (int i = 0; i < 2 * kPairs; i++) nodes[i]->Start(nodes[i ^ 1]->Address());
  };
  int crossed = 0;
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    startAll();
    // Stop each node once its dial waits (below 3 s) have begun.
    std::vector<bool> stopped(nodes.size(), false);
    const auto until = std::chrono::steady_clock::now() + kStartBound;
    size_t left = nodes.size();
    while (left > 0 && std::chrono::steady_clock::now() < until) {
      for (size_t i = 0; i < nodes.size(); i++) {
        if (!stopped[i] && nodes[i]->Log().find("Connecting to seed and persisted peers...") !=
                               std::string::npos) {
          nodes[i]->proc->Signal(SIGSTOP);
          stopped[i] = true;
          left--;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    if (left > 0) {
      std::string late;
      for (size_t i = 0; i < nodes.size(); i++) {
        if (!stopped[i]) late += nodes[i]->Log();
      }
      FAIL() << "step 1: a node never began its seed dial\n" << late;
    }
    std::this_thread::sleep_for(3100ms);  // every dial wait runs out meanwhile
    for (const auto& n : nodes) n->proc->Signal(SIGCONT);

    // In each pair one connection, the same one from both sides, and it stays. Under load
    // one dial may reach the other side well after the first: only a connection that has
    // stood for 3 s counts as kept. The pairs are watched together.
    auto same = [&](int p) -> std::vector<std::string> {
      Node &a = *nodes[2 * p], &b = *nodes[2 * p + 1];
      auto ea = Established(a.ns, a.ip, b.ip), eb = Established(b.ns, b.ip, a.ip);
      if (ea.size() != 1 || eb.size() != 1) return {};
      auto sp = ea[0].find(' ');
      if (eb[0] != ea[0].substr(sp + 1) + " " + ea[0].substr(0, sp)) return {};
      return ea;
    };
    std::vector<std::vector<std::string>> kept(kPairs);
    std::vector<std::chrono::steady_clock::time_point> since(kPairs,
                                                             std::chrono::steady_clock::now());
    testkit::Eventually(
        [&] {
          bool all = true;
          for (int p = 0; p < kPairs; p++) {
            auto now = same(p);
            if (now != kept[p]) {
              kept[p] = now;
              since[p] = std::chrono::steady_clock::now();
            }
            all = all && !kept[p].empty() && std::chrono::steady_clock::now() - since[p] >= 3s;
          }
          return all;
        },
        90s);
    for (int p = 0; p < kPairs; p++) {
      SCOPED_TRACE("pair " + std::to_string(p));
      Node &a = *nodes[2 * p], &b = *nodes[2 * p + 1];
      const bool stood = !kept[p].empty() && std::chrono::steady_clock::now() - since[p] >= 3s &&
                         same(p) == kept[p];
      ASSERT_TRUE(stood) << "step 2: no one connection stood: a has "
                         << testing::PrintToString(Established(a.ns, a.ip, b.ip)) << ", b has "
                         << testing::PrintToString(Established(b.ns, b.ip, a.ip)) << "\n"
                         << a.Log() << b.Log();
      const std::string la = a.Log(), lb = b.Log();
      EXPECT_THAT(la, HasSubstr("Handshake completed")) << la;
      if (Count(la, "Handshaking with") >= 2 && Count(lb, "Handshaking with") >= 2) crossed++;
    }
    for (const auto& n : nodes) n->Kill();
  }
  // The stop comes after the log line, so a dial whose random wait was shorter than the
  // reaction may go ahead alone; nearly every round crosses.
  constexpr int kCrossings = kPairs * kRounds;
  EXPECT_GE(crossed, kCrossings / 2) << "rounds whose dials crossed: " << crossed;
  std::printf("crossed dials: %d of %d rounds\n", crossed, kCrossings);
}

// The "address" member of a status answer.
std::string AddressOf(const std::string& status) {
  auto at = status.find("\"address\": \"");
  return at == std::string::npos ? "" : status.substr(at + 12, 42);
}

// The BLS public key in a staking summary: "0x", the 20-byte address, then the 48-byte
// key, in hex.
std::optional<crypto::bls::PublicKey> BlsKeyOf(const std::string& summaryAnswer) {
  auto at = summaryAnswer.find("\"Summary\": \"0x");
  if (at == std::string::npos) return std::nullopt;
  auto hex = summaryAnswer.substr(at + 14 + 40, 96);
  std::vector<uint8_t> raw;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    raw.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  auto k = crypto::bls::PublicKeyFromBytes(raw);
  if (!k) return std::nullopt;
  return *k;
}

// A vote signed with `key` over `block`'s sign bytes, made `age` seconds ago.
core::OstrelVote SignedVote(const crypto::bls::SecretKey& key, const common::Hash& block,
                            uint64_t height, const common::Address& voter, long age) {
  auto v = core::NewOstrelVote(block, height, voter, key.Sign(core::OstrelSignBytes(block)));
  v->Timestamp = *v->Timestamp - age;
  return *v;
}

// A BLS key of the test's own: the same 32 bytes always give the same key.
crypto::bls::SecretKey ForgerKey() {
  return crypto::bls::GenKey([](std::span<uint8_t> out) -> Expected<size_t> {
           std::fill(out.begin(), out.end(), 0x42);
           return out.size();
         })
      .value();
}

bool SameSignature(const core::OstrelVote& x, const core::OstrelVote& y) {
  return x.Signature && y.Signature && x.Signature->ToBytes() == y.Signature->ToBytes();
}

TEST_F(OmbrelNetwork, ACheckpointIsVotedOnSignedAndCountedByTheNextNode) {
  testkit::Lan lan;
  Node a(lan, root_, "a"), b(lan, root_, "b");
  testkit::NetNamespace tns;
  lan.Attach(tns);
  a.Start("", /*rpc=*/true);
  b.Start(a.Address(), /*rpc=*/true);
  ASSERT_TRUE(a.WaitForLog("RPC server started", kStartBound)) << a.Log();
  ASSERT_TRUE(b.WaitForLog("RPC server started", kStartBound)) << b.Log();
  // The nodes' IDs in the checksummed form that peers and log lines use.
  const std::string statusA = AddressOf(a.Query({"status"}).output);
  const std::string statusB = AddressOf(b.Query({"status"}).output);
  ASSERT_EQ(statusA.size(), 42u);
  ASSERT_EQ(statusB.size(), 42u);
  const std::string idA = common::HexToAddress(statusA).Hex();
  const std::string idB = common::HexToAddress(statusB).Hex();
  auto summary = a.Query({"summary"});
  auto blsA = BlsKeyOf(summary.output);
  ASSERT_TRUE(blsA) << "A's staking summary names no BLS key: " << summary.output;

  // The test peer: a blockchain node (type 1) of the same chain, dialling both.
  auto& cfg = config::Global();
  cfg.Set("genesis.chainID", "privatenet");
  cfg.Set("node.type", 1);
  cfg.Set("p2p.seedPeerOnly", false);
  cfg.Set("p2p.natMapping", false);
  auto inbox = std::make_shared<SyncInbox>();
  std::unique_ptr<p2p::messenger::Messenger> peer;
  {
    testkit::InNamespace in(tns);  // its sockets and threads live in the peer's namespace
    p2p::messenger::MessengerOptions o;
    o.peerTablePath = (root_.path() / "peer_table").string();
    auto m = p2p::messenger::CreateMessenger(crypto::GenerateKeyPair()->first,
                                             {a.Address(), b.Address()}, 7001, "", false, true,
                                             "tcp", o);
    ASSERT_TRUE(m) << m.error().message();
    peer = std::move(*m);
    peer->RegisterMessageHandler(inbox);
    ASSERT_TRUE(peer->Start(sync::Context()));
  }
  ASSERT_TRUE(
      testkit::Eventually([&] { return peer->PeerExists(idA) && peer->PeerExists(idB); }, 60s))
      << "step 1: the test peer never reached both nodes";
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        return b.Query({"peers", "--skip_nimbar_node=false"}).output.find(statusA) !=
               std::string::npos;
      },
      60s))
      << "step 1: B never connected to A";

  // A takes a tip, then the checkpoint 1201 on top of it, through its sync path: blocks
  // signed by their proposer, as a node takes no other.
  const auto proposer = crypto::GenerateKeyPair()->first;
  auto tip = BlockAt(1200), checkpoint = BlockAt(1201);
  for (core::Block* blk : {&tip, &checkpoint}) {
    blk->BlockHeader->Proposer = proposer.PublicKey().Address();
    blk->SetSignature(*proposer.Sign(blk->SignBytes()));
  }
  const common::Hash voted = checkpoint.Hash();
  ASSERT_TRUE(peer->Send(idA, DataResponseOf(common::ChannelIDBlock, Rlp(tip))));
  ASSERT_TRUE(peer->Send(idA, DataResponseOf(common::ChannelIDBlock, Rlp(checkpoint))));
  ASSERT_TRUE(a.WaitForLog("Start new block, block: " + voted.Hex() + ", height: 1201", 60s))
      << "step 2: A made no vote\n"
      << a.Log();

  // Every round A broadcasts the same vote again; B counts each reception.
  const std::string seen = "Ostrel vote {from: " + idA + ", block: " + voted.Hex() + "}";
  ASSERT_TRUE(b.WaitForLog(seen + " received for the 3-th time", 60s))
      << "step 3: B did not count A's vote round after round\n"
      << b.Log();
  EXPECT_THAT(b.Log(), HasSubstr("forwarded Ostrel vote {from: " + idA));

  // B forwarded A's vote to the blockchain node among its peers, the test peer; its
  // signature checks out against the BLS key A publishes.
  std::vector<core::OstrelVote> fromB;
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        fromB = inbox->VotesFrom(idB);
        for (const auto& v : fromB) {
          if (v.Block == voted && v.Address.Hex() == idA) return true;
        }
        return false;
      },
      60s))
      << "step 4: B never forwarded A's vote";
  for (const auto& v : fromB) {
    if (v.Block != voted || v.Address.Hex() != idA) continue;
    EXPECT_EQ(v.Height, 1201u);
    EXPECT_EQ(v.Validate(*blsA).Code, 0) << "step 4: " << v.Validate(*blsA).Message;
  }

  // What B does with votes it cannot trust, as the node is built: it knows no voter's key
  // but its own, so a forged copy of A's vote is counted, apart from A's own vote since its
  // signature differs, and forwarded, and the copy fails the check here; a vote for a
  // block B does not hold is counted and forwarded as "unknown"; a vote older than an hour
  // is refused.
  const auto forger = ForgerKey();
  auto forged = SignedVote(forger, voted, 1201, common::HexToAddress(idA), 0);
  ASSERT_NE(forged.Validate(*blsA).Code, 0);
  const std::vector<uint8_t> unknownBytes(32, 0x5a);
  const common::Hash unknown = common::BytesToHash(unknownBytes);
  const auto voter = crypto::GenerateKeyPair()->first.PublicKey().Address();
  auto strange = SignedVote(forger, unknown, 1301, voter, 0);
  auto stale = SignedVote(forger, BlockAt(1202).Hash(), 1202, voter, 3601);
  const size_t before = Count(b.Log(), seen + " received for the");
  // B handles them in order on one thread: once the last is forwarded, the others are
  // settled.
  for (const auto& v : {forged, stale, strange}) {
    ASSERT_TRUE(peer->Send(idB, DataResponseOf(common::ChannelIDOstrelVote, Rlp(v))));
  }
  ASSERT_TRUE(b.WaitForLog("looked_up_height: unknown, block: " + unknown.Hex(), 60s))
      << "step 5: the vote for an unknown block was not forwarded as unknown\n"
      << b.Log();
  const std::string staleBlock = stale.Block.Hex();
  EXPECT_THAT(b.Log(), HasSubstr("Ostrel vote {from: " + voter.Hex() + ", block: " + staleBlock +
                                 "} received for the 1-th time"));
  EXPECT_EQ(b.Log().find("block: " + staleBlock + ", creation_timestamp"), std::string::npos)
      << "step 5: the vote older than an hour was forwarded";
  EXPECT_GT(Count(b.Log(), seen + " received for the"), before);
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        for (const auto& v : inbox->VotesFrom(idB)) {
          if (SameSignature(v, forged)) return true;
        }
        return false;
      },
      60s))
      << "step 5: B did not forward the forged copy";
  for (const auto& v : inbox->VotesFrom(idB)) {
    EXPECT_NE(v.Height, 1202u) << "B forwarded the stale vote";
  }

  peer->Stop();
  peer->Wait();
  peer.reset();
}

}  // namespace
}  // namespace corvex
