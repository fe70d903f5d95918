#include "chain/p2p/messenger/messenger.h"

#include <gtest/gtest.h>

#include <set>

#include "chain/log/log_capture_test_util.h"
#include "chain/p2p/logger.h"
#include "chain/p2p/messenger/messenger_test_util.h"

namespace corvex::p2p::messenger {
namespace {

class MessengerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveExternalIPv4()) {
      GTEST_SKIP() << "this machine has no IPv4 address outside 127/8, which the listener "
                      "needs as its external address";
    }
    ResetP2PSettings();
  }
  void TearDown() override { ResetP2PSettings(); }

  // n nodes; node 0 is the seed of the others.
  void StartNetwork(int n) {
    nodes_.push_back(StartNode(dir_, "seed", {}));
    ASSERT_TRUE(nodes_[0]);
    for (int i = 1; i < n; i++) {
      nodes_.push_back(StartNode(dir_, "node" + std::to_string(i), {nodes_[0]->Address()}));
      ASSERT_TRUE(nodes_.back());
    }
  }
  bool FullyConnected() {
    for (auto& a : nodes_) {
      for (auto& b : nodes_) {
        if (a != b && !a->m->PeerExists(b->m->ID())) return false;
      }
    }
    return true;
  }

  testkit::TempDir dir_;
  std::vector<std::unique_ptr<TestNode>> nodes_;
};

TEST_F(MessengerTest, FourNodesFromOneSeedFindEachOtherAndHearBroadcasts) {
  StartNetwork(4);
  ASSERT_TRUE(WaitFor([&] { return FullyConnected(); }))
      << "step 1: discovery fills every node's peer set from the one seed";

  for (size_t i = 0; i < nodes_.size(); i++) {
    SCOPED_TRACE("node " + std::to_string(i));
    auto& m = *nodes_[i]->m;
    EXPECT_EQ(m.Peers(false).size(), 3u);
    EXPECT_EQ(m.PeerURLs(false).size(), m.Peers(false).size()) << "same peers, same order";
    for (auto& url : m.PeerURLs(false)) EXPECT_EQ(url.rfind("127.0.0.1:", 0), 0u) << url;
    if (i > 0) {
      EXPECT_TRUE(m.discMgr()->isSeedPeer(nodes_[0]->m->ID())) << "the seed is known as one";
    }
  }

  // Every node sends one text to its neighbours; every other node receives it, from that
  // node only. Two nodes that dialled each other at once may still be dropping the
  // duplicate connection (the newer peer replaces the older), and a text sent into the
  // dropped one is lost: a text that has not reached everyone within a few seconds is
  // sent again, up to a minute in all.
  auto reachedAll = [&](size_t i) {
    const std::string text = "hello from " + std::to_string(i);
    for (size_t j = 0; j < nodes_.size(); j++) {
      if (j != i && nodes_[j]->inbox->From(text).empty()) return false;
    }
    return true;
  };
  for (int round = 0; round < 12; round++) {
    bool all = true;
    for (size_t i = 0; i < nodes_.size(); i++) {
      if (reachedAll(i)) continue;
      all = false;
      types::Message msg{.ChannelID = common::ChannelIDTransaction,
                         .Content = std::string("hello from ") + std::to_string(i)};
      nodes_[i]->m->BroadcastToNeighbors(msg, 64, false);
    }
    if (all) break;
    WaitFor(
        [&] {
          for (size_t i = 0; i < nodes_.size(); i++) {
            if (!reachedAll(i)) return false;
          }
          return true;
        },
        5s);
  }
  for (size_t i = 0; i < nodes_.size(); i++) {
    for (size_t j = 0; j < nodes_.size(); j++) {
      if (i == j) continue;
      SCOPED_TRACE("from " + std::to_string(i) + " to " + std::to_string(j));
      const std::string text = "hello from " + std::to_string(i);
      auto senders = nodes_[j]->inbox->From(text);
      ASSERT_FALSE(senders.empty()) << "step 2: the neighbour broadcast arrives";
      for (const auto& s : senders) EXPECT_EQ(s, nodes_[i]->m->ID()) << "only from its sender";
    }
  }

  // Broadcast reports one result per peer.
  auto results = nodes_[1]->m->Broadcast(
      types::Message{.ChannelID = common::ChannelIDTransaction, .Content = std::string("all")},
      false);
  EXPECT_EQ(results->Cap(), 3u);
  for (int k = 0; k < 3; k++) {
    auto r = results->RecvFor(sync::Context(), 30s);
    ASSERT_TRUE(r) << "step 3: result " << k;
    EXPECT_TRUE(*r);
  }
}

TEST_F(MessengerTest, SendReachesOnePeerAndRefusesStrangers) {
  StartNetwork(2);
  ASSERT_TRUE(WaitFor([&] { return FullyConnected(); })) << "step 1: the two nodes connect";
  types::Message msg{.ChannelID = common::ChannelIDTransaction, .Content = std::string("one")};
  EXPECT_TRUE(nodes_[0]->m->Send(nodes_[1]->m->ID(), msg));
  EXPECT_TRUE(WaitFor([&] { return !nodes_[1]->inbox->From("one").empty(); })) << "step 2";
  EXPECT_FALSE(nodes_[0]->m->Send("0x0000000000000000000000000000000000000001", msg))
      << "a peer not in the table";
  types::Message unencodable{.ChannelID = common::ChannelIDTransaction, .Content = 42};
  EXPECT_FALSE(nodes_[0]->m->Send(nodes_[1]->m->ID(), unencodable)) << "encoding fails";
}

TEST_F(MessengerTest, NeighbourSampleTakesSeedsFirst) {
  StartNetwork(4);
  ASSERT_TRUE(WaitFor([&] { return FullyConnected(); })) << "step 1: the network forms";
  auto& m = *nodes_[1]->m;
  const std::string seed = nodes_[0]->m->ID();
  EXPECT_EQ(m.samplePeers(1, false), std::vector<std::string>{seed}) << "a maximum of 1";
  auto all = m.samplePeers(64, false);
  ASSERT_EQ(all.size(), 3u) << "fewer peers than the maximum: all of them";
  EXPECT_EQ(all[0], seed);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 3u) << "no repeats";
  // A maximum of 0 still takes the first seed (seeds are appended before the count is
  // checked); a node without seeds gives none.
  EXPECT_EQ(m.samplePeers(0, false), std::vector<std::string>{seed});
  EXPECT_TRUE(nodes_[0]->m->samplePeers(0, false).empty()) << "node 0 has no seeds";
}

TEST_F(MessengerTest, SecondHandlerForAChannelIsRefused) {
  StartNetwork(1);
  log::LogCapture capture(p2p::Logger().logger());
  auto other = std::make_shared<Inbox>();
  nodes_[0]->m->RegisterMessageHandler(other);  // channel 7 is taken by the node's inbox
  EXPECT_NE(capture.Contents().find("Message handler is already added for channelID: 7"),
            std::string::npos);
}

}  // namespace
}  // namespace corvex::p2p::messenger
