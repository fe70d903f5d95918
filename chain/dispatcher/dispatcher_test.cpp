/*
 * Runs the dispatcher against a fake network that records sends, so a test can see which operation
 * was chosen and with what arguments. Each test builds its own Fixture, whose fake sits in the
 * first slot, with one blockchain peer and one Nimbar peer, while the second slot stays null. A
 * test calls the dispatcher, then reads the fake's records back. Since no fixture is shared, the
 * record counts start at zero in each test.
 */
#include "chain/dispatcher/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chain/common/channel_id.h"
#include "chain/common/node_type.h"
#include "chain/config/node_defaults.h"
#include "chain/dispatcher/logger.h"
#include "chain/log/log_capture_test_util.h"
#include "chain/p2p/fake_network_test_util.h"

namespace corvex::dispatcher {
namespace {

using p2p::FakeNetwork;
using Sent = FakeNetwork::Sent;

// Member order matters: d takes net and a pointer to cfg, so both stand above it and are destroyed
// after it. The constructor body runs once d already exists, which works because the dispatcher
// looks its settings up when it sends.
struct Fixture {
  Fixture() {
    chainconfig::RegisterNodeDefaults(&cfg);
    net->AddPeer("0xBlockchain", common::NodeTypeBlockchainNode);
    net->AddPeer("0xNimbar", common::NodeTypeNimbarNode);
  }
  ~Fixture() { net->OpenSendGate(); }  // a failed step must not leave a send blocked
  config::Reader cfg;
  std::shared_ptr<FakeNetwork> net = std::make_shared<FakeNetwork>("0xSelf");
  Dispatcher d{net, nullptr, &cfg};
};

TEST(Dispatcher, RoutesAMessageWithoutPeersByOperationAndChannel) {
  // One call and the single record expected from it. The call takes the dispatcher as a parameter
  // so that the loop can run it on a fresh fixture.
  struct Case {
    const char* what;
    std::function<void(Dispatcher&)> send;
    Sent::Kind kind;
    bool skip;
    common::ChannelIDEnum channel;
  };
  // The empty first argument in each call is what asks for routing; a named peer would bypass it.
  // Channels 3, 6 and 13 cover the default data route, the others the exceptions.
  const std::vector<Case> cases = {
      {"data on 2",
       [](Dispatcher& d) {
         d.SendData({}, {common::ChannelIDHeader, {1}});
       },
       Sent::kBroadcast, false, common::ChannelIDHeader},
      {"data on 3",
       [](Dispatcher& d) {
         d.SendData({}, {common::ChannelIDBlock, {1}});
       },
       Sent::kBroadcast, true, common::ChannelIDBlock},
      {"data on 4",
       [](Dispatcher& d) {
         d.SendData({}, {common::ChannelIDProposal, {1}});
       },
       Sent::kNeighbors, false, common::ChannelIDProposal},
      {"data on 10",
       [](Dispatcher& d) {
         d.SendData({}, {common::ChannelIDSentrix, {1}});
       },
       Sent::kNeighbors, true, common::ChannelIDSentrix},
      {"data on 12",
       [](Dispatcher& d) {
         d.SendData({}, {common::ChannelIDOstrelVote, {1}});
       },
       Sent::kNeighbors, false, common::ChannelIDOstrelVote},
      {"data on 13",
       [](Dispatcher& d) {
         d.SendData({}, {common::ChannelIDAggregatedOstrelVotes, {1}});
       },
       Sent::kBroadcast, true, common::ChannelIDAggregatedOstrelVotes},
      {"data on 6",
       [](Dispatcher& d) {
         d.SendData({}, {common::ChannelIDVote, {1}});
       },
       Sent::kBroadcast, true, common::ChannelIDVote},
      {"inventory request",
       [](Dispatcher& d) {
         d.GetInventory({}, {common::ChannelIDHeader, {"a"}, "b"});
       },
       Sent::kNeighbors, true, common::ChannelIDHeader},
      {"data request",
       [](Dispatcher& d) {
         d.GetData({}, {common::ChannelIDBlock, {"a"}});
       },
       Sent::kNeighbors, true, common::ChannelIDBlock},
      {"inventory response",
       [](Dispatcher& d) {
         // Same neighbour route as the two requests above, but here Nimbar nodes are kept, so the
         // skip flag is what tells them apart.
         d.SendInventory({}, {common::ChannelIDBlock, {"a"}});
       },
       Sent::kNeighbors, false, common::ChannelIDBlock},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    c.send(f.d);
    auto records = f.net->Records();
    // Stops the test here on a wrong count, since the lines below index the first record.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, c.kind);
    EXPECT_EQ(records[0].skipNimbarNode, c.skip);
    EXPECT_EQ(records[0].message.ChannelID, c.channel);
    EXPECT_TRUE(records[0].message.PeerID.empty());
    // Only a neighbour send carries a maximum; 64 is the value that the registered defaults give.
    if (c.kind == Sent::kNeighbors) {
      EXPECT_EQ(records[0].max, 64);
    }
  }
}

// Both sends use one dispatcher, with the setting changed in between. A maximum cached at
// construction would give 64 twice instead of 64, then 3.
TEST(Dispatcher, ReadsTheNeighbourMaximumAtEverySend) {
  Fixture f;
  f.d.SendData({}, {common::ChannelIDOstrelVote, {1}});
  f.cfg.Set("p2p.maxNumPeersToBroadcast", 3);
  f.d.SendData({}, {common::ChannelIDOstrelVote, {1}});
  auto records = f.net->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].max, 64);
  EXPECT_EQ(records[1].max, 3);
}

TEST(Dispatcher, SendsToEachNamedPeerAndLogsARefusal) {
  Fixture f;
  // Refusals are logged at debug level, so the level is lowered after the capture is in place and
  // before the send.
  log::LogCapture capture(Logger().logger());
  Logger().logger().SetLevel(log::Level::kDebug);
  f.d.SendData({"0xBlockchain", "0xGone", "0xNimbar"},
               {common::ChannelIDBlock, common::Bytes{0xAB, 0xCD}});
  // The refusal of 0xGone is logged after its Send returns, so wait for the line too.
  ASSERT_TRUE(f.net->WaitUntil([&] {
    // Only the two connected peers leave a record. The log text shows channel 3, then the response
    // with its payload bytes AB CD as hex.
    return f.net->Records().size() == 2 &&
           capture.Contents().find("Failed to send message to [0xGone]: 3, {3 ABCD}") !=
               std::string::npos;
  })) << "sends to the two connected peers and the refusal line; log: "
      << capture.Contents();
  // The logger is one static entry shared by the whole process, so the level is put back for later
  // tests.
  Logger().logger().SetLevel(log::Level::kInfo);
  std::vector<std::string> to;
  for (const auto& r : f.net->Records()) {
    EXPECT_EQ(r.kind, Sent::kSend);
    auto resp = std::any_cast<netsync::DataResponse>(r.message.Content);
    EXPECT_EQ(resp.Payload, (common::Bytes{0xAB, 0xCD}));
    to.push_back(r.peerID);
  }
  // Sorted so that the check does not depend on the order of the sends.
  std::sort(to.begin(), to.end());
  EXPECT_EQ(to, (std::vector<std::string>{"0xBlockchain", "0xNimbar"}));
}

// The network's Send never waits, so a named send runs on the caller's thread: every send
// is made when the call returns, and none costs a thread.
TEST(Dispatcher, NamedSendsRunOnTheCallersThreadAndStartNone) {
  Fixture f;
  // Linux lists one entry per live thread of the process in this directory.
  auto threads = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      n++;
    }
    return n;
  };
  const size_t before = threads();
  for (int i = 0; i < 100; i++) {
    f.d.SendData({"0xBlockchain", "0xNimbar"}, {common::ChannelIDOstrelVote, {1}});
  }
  // 100 rounds to 2 peers make 200 records, counted with no wait beforehand, so a send still
  // pending would show as a smaller number.
  EXPECT_EQ(f.net->Records().size(), 200u) << "every send made when SendData returned";
  // At most, not equal: an unrelated thread may end between the two counts.
  EXPECT_LE(threads(), before) << "a send started a thread";
}

TEST(Dispatcher, LookupsAndStartUseTheFilledSlot) {
  Fixture f;
  EXPECT_EQ(f.d.ID(), "0xSelf");
  // The second slot is null, so this ID comes from the fallback to the first.
  EXPECT_EQ(f.d.LibP2PID(), "0xSelf");
  EXPECT_EQ(f.d.Peers(false), (std::vector<std::string>{"0xBlockchain", "0xNimbar"}));
  EXPECT_EQ(f.d.Peers(true), (std::vector<std::string>{"0xBlockchain"}));
  EXPECT_EQ(f.d.PeerURLs(true), (std::vector<std::string>{"0xBlockchain:7001"}));
  EXPECT_TRUE(f.d.PeerExists("0xNimbar"));
  EXPECT_FALSE(f.d.PeerExists("0xGone"));

  // A failed start must hand back the network's own error unchanged, and Stop and Wait must still
  // return afterwards.
  f.net->SetStartError(Fail("listener closed"));
  auto st = f.d.Start(sync::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listener closed");
  f.d.Stop();
  f.d.Wait();

  // No defaults are registered here, and with both slots null each lookup has to fall through to
  // its empty answer.
  config::Reader cfg;
  Dispatcher empty(nullptr, nullptr, &cfg);
  EXPECT_EQ(empty.ID(), "");
  EXPECT_EQ(empty.LibP2PID(), "");
  EXPECT_TRUE(empty.Peers(false).empty());
  EXPECT_FALSE(empty.PeerExists("0xA"));
  // With no slot to start there is no error to report, so Start succeeds.
  EXPECT_TRUE(empty.Start(sync::Context::Background()));
  empty.SendData({"0xA"}, {common::ChannelIDBlock, {1}});  // nothing to send to
  empty.SendData({}, {common::ChannelIDBlock, {1}});
}

}  // namespace
}  // namespace corvex::dispatcher
