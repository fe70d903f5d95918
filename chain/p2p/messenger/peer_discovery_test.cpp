/*
 * Checks peer discovery on three levels: the message's wire bytes, the handler's decisions, and
 * the recovery of lost peers between live nodes. DiscoveryTest builds a manager without starting
 * it and calls the handler directly, so no pulse or seed check interferes; outcomes are read from
 * return values, counters and captured log lines, since the address filter is private.
 * LostPeerTest starts real nodes and breaks their connections on purpose, with timings that hold
 * back other sources of dials where a test needs it. The settings are process-wide, so
 * DiscoveryTest resets them before and after each test.
 */
#include <gtest/gtest.h>

#include "chain/log/log_capture_test_util.h"
#include "chain/p2p/logger.h"
#include "chain/p2p/messenger/messenger_test_util.h"
#include "chain/p2p/messenger/peer_discovery_manager.h"
#include "chain/p2p/messenger/peer_discovery_message.h"
#include "chain/p2p/messenger/peer_discovery_message_handler.h"
#include "chain/p2p/messenger/seed_peer_connector.h"
#include "platform/net/mem_stream.h"
#include "platform/net/tcp.h"

namespace corvex::p2p::messenger {
namespace {

// Pins the encoded bytes literally, so a change to field order or encoding shows even when encoder
// and decoder still agree with each other. The reply is also read back, and the ID's mixed case
// and the IPv4 text form must survive the trip.
TEST(PeerDiscoveryMessageTest, WireForms) {
  auto req = EncodePeerDiscoveryMessage({.Type = peerAddressesRequestType});
  ASSERT_TRUE(req);
  EXPECT_EQ(testkit::BytesToHex(*req), "c30180c0");

  PeerDiscoveryMessage reply{.Type = peerAddressesReplyType};
  reply.Addresses.push_back({"0xAbC", *netutil::NewNetAddressString("1.2.3.4:7001")});
  auto b = EncodePeerDiscoveryMessage(reply);
  ASSERT_TRUE(b);
  // [2, "", [["0xAbC", [16-byte mapped IP, 7001]]]]
  EXPECT_EQ(testkit::BytesToHex(*b),
            "df0280dcdb853078416243d4"
            "9000000000000000000000ffff01020304821b59");
  auto back = DecodePeerDiscoveryMessage(*b);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->Addresses.size(), 1u);
  EXPECT_EQ(back->Addresses[0].ID, "0xAbC");
  EXPECT_EQ(back->Addresses[0].Addr->String(), "1.2.3.4:7001");
}

TEST(PeerDiscoveryMessageTest, MalformedInputIsAnError) {
  const char* cases[] = {
      "",              // nothing
      "c30180",        // list shorter than its header says
      "c401800000",    // garbage where the address list belongs
      "c50180c2c180",  // an entry without an address
      "c30180c0ff",    // trailing bytes
      "c7820101"
      "80c0",  // a type wider than one byte
  };
  // Each case must yield an error rather than a partly filled message. The trace names the input
  // that failed.
  for (const char* hex : cases) {
    SCOPED_TRACE(hex);
    auto bytes = testkit::HexToBytes(hex);
    EXPECT_FALSE(DecodePeerDiscoveryMessage(bytes));
  }
}

// A messenger stand-in for a manager under test: a fixed ID, no handlers.
class FakeMessenger : public DiscoveryMessenger {
 public:
  std::string ID() override { return id; }
  void AttachMessageHandlersToPeer(std::shared_ptr<peer::Peer>) override {}
  std::string id = "0x000000000000000000000000000000000000dEaD";
};

// A manager that is never started: its handler's operations are called directly.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed assertion here keeps the test body from running, so bodies may use mgr_
    // without a null check. TearDown runs all the same and resets the settings.
    if (!HaveExternalIPv4()) GTEST_SKIP() << "the listener needs an IPv4 address outside 127/8";
    ResetP2PSettings();
    table_ = peer::PeerTable::CreatePeerTable((dir_.path() / "pt").string(), 10);
    // Port 0 in the local address lets the system pick a free port, so tests do not collide. The
    // two seeds are the addresses that the seed tests below compare against.
    auto m = CreatePeerDiscoveryManager(
        &messenger_, types::CreateLocalNodeInfo(crypto::GenerateKeyPair()->first, 7001), "", false,
        {"10.1.1.1:7001", "10.1.1.2:7001"}, 0, "tcp", "127.0.0.1:0", true, table_.get(),
        GetDefaultPeerDiscoveryManagerConfig());
    ASSERT_TRUE(m);
    mgr_ = std::move(*m);
    DiscoveryTimings t;
    // Removes the random waits, which maintainSufficientConnectivity spends in the calling thread,
    // here the test's own.
    t.maxDialWait = 0ms;
    mgr_->SetTimings(t);
  }
  void TearDown() override { ResetP2PSettings(); }

  void AddPeers(int n) {
    for (int i = 0; i < n; i++)
      table_->AddPeer(TablePeer("10.2.0." + std::to_string(i + 1) + ":7001"));
  }
  PeerDiscoveryMessageHandler& handler() { return *mgr_->peerDiscMsgHandler(); }
  types::Message Reply(const std::string& from, std::vector<peer::PeerIDAddress> addrs) {
    return {from, common::ChannelIDPeerDiscovery,
            PeerDiscoveryMessage{.Type = peerAddressesReplyType, .Addresses = std::move(addrs)}};
  }
  static peer::PeerIDAddress Entry(const std::string& id, const std::string& addr) {
    return {id, *netutil::NewNetAddressString(addr)};
  }

  // Members are destroyed in reverse order: the manager goes first, while the table and the
  // messenger it points to still exist. The directory given to the table goes last.
  testkit::TempDir dir_;
  FakeMessenger messenger_;
  std::unique_ptr<peer::PeerTable> table_;
  std::unique_ptr<PeerDiscoveryManager> mgr_;
};

// HandleMessage checks the channel, then the sender, then the type, so each refused message is
// correct up to the check it is meant to fail. The first one can therefore carry no content at
// all.
TEST_F(DiscoveryTest, HandleMessageRefusesWrongChannelStrangerAndType) {
  auto known = TablePeer("10.3.0.1:7001");
  table_->AddPeer(known);
  auto wrongChannel = handler().HandleMessage({known->ID(), common::ChannelIDTransaction, {}});
  ASSERT_FALSE(wrongChannel);
  EXPECT_EQ(wrongChannel.error().message(),
            "Invalid channelID for the PeerDiscoveryMessageHandler: 7");
  auto stranger = handler().HandleMessage(Reply("0xStranger", {}));
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().message(), "Cannot find peer 0xStranger in the peer table");
  auto badType = handler().HandleMessage(
      {known->ID(), common::ChannelIDPeerDiscovery, PeerDiscoveryMessage{.Type = 3}});
  ASSERT_FALSE(badType);
  EXPECT_EQ(badType.error().message(), "Invalid PeerDiscoveryMessageType");
  EXPECT_TRUE(handler().HandleMessage({known->ID(), common::ChannelIDPeerDiscovery,
                                       PeerDiscoveryMessage{.Type = peerAddressesRequestType}}))
      << "a request is answered";
}

// A peer that asks again and again without reading costs one answer on its channel and
// nothing more: no thread, no second answer; the requests past it are counted.
TEST_F(DiscoveryTest, RequestsWhileAnAnswerWaitsAreDroppedAndCounted) {
  auto asker = TablePeer("10.3.0.1:7001");  // its connection never sends: the answer waits
  // FakeMessenger attaches no handlers, so the connection is given the handler's own EncodeMessage
  // here to turn the answer into bytes.
  asker->GetConnection()->SetMessageEncoder(
      [this](common::ChannelIDEnum, const std::any& m) { return handler().EncodeMessage(m); });
  table_->AddPeer(asker);
  // On Linux this directory has one entry per thread of the process. The check below asks for no
  // more threads, not for the same number, because one may also end meanwhile.
  const size_t threads = CountEntries("/proc/self/task");
  const types::Message request{asker->ID(), common::ChannelIDPeerDiscovery,
                               PeerDiscoveryMessage{.Type = peerAddressesRequestType}};
  // The first request queues an answer and the other 999 find it still there. Each returns
  // success, since a dropped request is not an error.
  for (int i = 0; i < 1000; i++) ASSERT_TRUE(handler().HandleMessage(request));
  EXPECT_EQ(handler().DroppedRequests(), 999u);
  EXPECT_EQ(asker->GetConnection()
                ->channelGroup()
                .getChannel(common::ChannelIDPeerDiscovery)
                ->sendBuf.queueSize(),
            1);
  EXPECT_LE(CountEntries("/proc/self/task"), threads) << "a request started a thread";
}

TEST_F(DiscoveryTest, ReplyKeepsOnlyValidAddressesOfUnknownPeers) {
  auto known = TablePeer("10.3.0.1:7001");
  table_->AddPeer(known);
  log::LogCapture capture(p2p::Logger().logger());
  // This peer was not asked, but its first unsolicited reply is taken. Four entries are filtered
  // out, and the survivor gives 1 * 50 / 100 = 0 dials, raised to 1, which the second log line
  // shows.
  ASSERT_TRUE(handler().HandleMessage(
      Reply(known->ID(), {Entry(messenger_.id, "10.4.0.1:7001"),  // the node itself
                          Entry(known->ID(), "10.3.0.1:7001"),    // already connected
                          Entry("0xA", "0.0.0.0:7001"),           // unspecified
                          Entry("0xB", "255.255.255.255:7001"),   // broadcast
                          Entry("0xC", "127.0.0.1:1")})));        // a real candidate
  EXPECT_NE(capture.Contents().find("1 out of 5 peer addresses are valid"), std::string::npos)
      << capture.Contents();
  EXPECT_NE(capture.Contents().find("attempt to connect to 1 discovered peers"), std::string::npos);
}

// A reply steers this node's dials only when asked for, or as the one unsolicited reply of
// its sender in a pulse interval; the dials it starts count against the room, and an
// address offered again while its dial is on its way is not dialled twice.
TEST_F(DiscoveryTest, UnsolicitedRepliesAndDialsInFlightAreBounded) {
  auto known = TablePeer("10.3.0.1:7001");
  table_->AddPeer(known);
  DiscoveryTimings t = mgr_->timings();
  t.pulse = 60s;
  mgr_->SetTimings(t);
  // The address offered takes the dial's connection and never answers it, so the dial stays
  // in flight, in its handshake, however long the test takes; closing the listener at the
  // end resets the connection and ends the dial.
  auto silent = net::TcpListener::Listen({"127.0.0.1", 0});
  ASSERT_TRUE(silent) << silent.error().message();
  const std::string address = "127.0.0.1:" + std::to_string((*silent)->addr().port);
  known->GetConnection()->SetMessageEncoder(
      [this](common::ChannelIDEnum, const std::any& m) { return handler().EncodeMessage(m); });
  auto offer = [&] {
    // Two entries with different IDs and one address pass the filter; 2 * 50 / 100 = 1 dial is due
    // from them.
    return Reply(known->ID(), {Entry("0xA", address), Entry("0xB", address)});
  };
  ASSERT_TRUE(handler().HandleMessage(offer()));
  EXPECT_EQ(handler().DialsInFlight(), 1u) << "one address, one dial";
  // The first offer stored the time of this peer's unsolicited reply, so TakeReply refuses this
  // one before any address is looked at.
  ASSERT_TRUE(handler().HandleMessage(offer()));
  EXPECT_EQ(handler().DroppedReplies(), 1u) << "a second unsolicited reply in the interval";
  EXPECT_EQ(handler().DialsInFlight(), 1u);
  // Once asked, the peer's reply is taken again; its address is already being dialled.
  ASSERT_TRUE(handler().requestAddresses(*known));
  // The request left a record that lets this reply through. One dial is due again, but both
  // entries find the address in the set of running dials, so none starts.
  ASSERT_TRUE(handler().HandleMessage(offer()));
  EXPECT_EQ(handler().DroppedReplies(), 1u) << "an asked-for reply is taken";
  EXPECT_EQ(handler().DialsInFlight(), 1u) << "the address offered again is not dialled twice";
}

TEST_F(DiscoveryTest, SeedOnlyOutboundConsidersOnlySeedAddresses) {
  config::Global().Set("p2p.seedPeerOnlyOutbound", true);
  auto known = TablePeer("10.3.0.1:7001");
  table_->AddPeer(known);
  log::LogCapture capture(p2p::Logger().logger());
  ASSERT_TRUE(handler().HandleMessage(
      Reply(known->ID(), {Entry("0xA", "10.1.1.1:7001"), Entry("0xB", "10.9.9.9:7001")})));
  EXPECT_NE(capture.Contents().find("1 out of 2 peer addresses are valid"), std::string::npos)
      << capture.Contents();
}

TEST_F(DiscoveryTest, DialsAtMostHalfTheAddressesAndTheRoomLeft) {
  struct Case {
    int peers, minNumPeers, addresses;
    const char* want;
  };
  // Half of 10 addresses is 5, cut to the room of 1 at 31 peers but kept at 10 peers, where the
  // room is min(32 - 10, 8) = 8 less any earlier dials. One address gives 0, raised to 1. The
  // 31-peer case has to come first: a dial left over from another case would take its only place,
  // and the line would say that no dial is needed.
  const Case cases[] = {
      {31, 32, 10, "Already has 31 peers, attempt to connect to 1 discovered peers"},
      {10, 32, 1, "Already has 10 peers, attempt to connect to 1 discovered peers"},
      {10, 32, 10, "Already has 10 peers, attempt to connect to 5 discovered peers"},
      {32, 32, 10, "No need to proactively connect to more peers, numPeers: 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The table is shared by all the cases, so it is emptied first to make each peer count exact.
    for (const auto& p : table_->GetAllPeers(false)) table_->DeletePeer(p->ID());
    AddPeers(c.peers);
    config::Global().Set("p2p.minNumPeers", c.minNumPeers);
    std::vector<std::shared_ptr<netutil::NetAddress>> addrs;
    for (int i = 0; i < c.addresses; i++) {
      addrs.push_back(*netutil::NewNetAddressString("127.0.0.1:" + std::to_string(i + 1)));
    }
    log::LogCapture capture(p2p::Logger().logger());
    handler().connectToOutboundPeers(addrs);
    EXPECT_NE(capture.Contents().find(c.want), std::string::npos) << capture.Contents();
  }
}

TEST_F(DiscoveryTest, PulseAsksAQuarterOfThePeersOrRedialsSeedsWhenAlone) {
  struct Case {
    int peers;
    const char* want;
  };
  // 8 * 25 / 100 = 2 requests, and 3 * 25 / 100 = 0 is raised to 1. At 32 peers the handler stops
  // before asking; with none it turns to the seeds.
  const Case cases[] = {
      {8, "Sent peer discovery requests to 2 peers"},
      {3, "Sent peer discovery requests to 1 peers"},
      {0, "Connecting to seed and persisted peers..."},
      {32, "Already has sufficient number of peers, numPeers: 32, sufficientNumPeers: 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    for (const auto& p : table_->GetAllPeers(false)) table_->DeletePeer(p->ID());
    AddPeers(c.peers);
    log::LogCapture capture(p2p::Logger().logger());
    handler().maintainSufficientConnectivity();
    EXPECT_NE(capture.Contents().find(c.want), std::string::npos) << capture.Contents();
    // The seed branch returns before the request loop, so a table without peers must produce no
    // request line.
    if (c.peers == 0) {
      EXPECT_EQ(Count(capture.Contents(), "Sent peer discovery requests"), 0u);
    }
  }
}

// isASeedPeer compares the whole address, the other rule only the IP: port 9999 on a seed's IP
// fails the first and passes the second. The capacity of 2 matches the two configured seeds.
TEST_F(DiscoveryTest, SeedRulesCompareAddressesAndIPs) {
  auto& c = *mgr_->seedPeerConnector();
  ASSERT_EQ(c.seedPeerNetAddresses().size(), 2u);
  auto same = *netutil::NewNetAddressString("10.1.1.1:7001");
  auto otherPort = *netutil::NewNetAddressString("10.1.1.1:9999");
  auto other = *netutil::NewNetAddressString("10.1.1.3:7001");
  EXPECT_TRUE(c.isASeedPeer(*same));
  EXPECT_FALSE(c.isASeedPeer(*otherPort));
  EXPECT_TRUE(c.isASeedPeerIgnoringPort(*otherPort));
  EXPECT_FALSE(c.isASeedPeerIgnoringPort(*other));
  EXPECT_EQ(c.Connected().Cap(), 2u);
}

// One good seed does not make up for a bad one. The other arguments follow the fixture's, so the
// text without a port is what must make creation fail.
TEST(DiscoveryCreateTest, UnparsableSeedFailsCreation) {
  if (!HaveExternalIPv4()) GTEST_SKIP() << "the listener needs an IPv4 address outside 127/8";
  testkit::TempDir dir;
  auto table = peer::PeerTable::CreatePeerTable((dir.path() / "pt").string(), 10);
  FakeMessenger messenger;
  auto m = CreatePeerDiscoveryManager(
      &messenger, types::CreateLocalNodeInfo(crypto::GenerateKeyPair()->first, 7001), "", false,
      {"10.1.1.1:7001", "no port here"}, 0, "tcp", "127.0.0.1:0", true, table.get(), {});
  EXPECT_FALSE(m);
}

// Lost peers on a live network: a non-seed that was dialled is dialled again, a seed is
// left to the seed check.
class LostPeerTest : public LiveNodesTest {};

TEST_F(LostPeerTest, OutboundNonSeedIsRedialledSeedIsNot) {
  auto seed = StartNode(dir_, "seed", {});
  auto other = StartNode(dir_, "other", {});
  ASSERT_TRUE(seed && other);
  auto opts = FastOptions(dir_, "a");
  opts.timings.lowConnectivityCheck = 600s;  // no seed check during the test
  // With no pulse either, a redial during the test can come only from the lost-peer handling.
  opts.timings.pulse = 600s;
  auto a = StartNode(dir_, "a", {seed->Address()}, &opts);
  ASSERT_TRUE(a);
  ASSERT_TRUE(WaitFor([&] { return a->m->PeerExists(seed->m->ID()); })) << "step 1: seed dialled";
  auto [p, st] =
      a->m->discMgr()->connectToOutboundPeer(*netutil::NewNetAddressString(other->Address()), true);
  ASSERT_TRUE(st) << "step 2: dial the other node";

  log::LogCapture capture(p2p::Logger().logger());
  // Holding the old peer keeps its memory from being reused, so a different pointer in the table
  // proves that a new peer was made. Comparing IDs would show nothing, as both connections reach
  // the same node.
  auto before = a->m->peerTable()->GetPeer(other->m->ID());
  before->GetConnection()->stopForError(Error("test: connection lost"));
  EXPECT_TRUE(WaitFor([&] {
    auto now = a->m->peerTable()->GetPeer(other->m->ID());
    return now && now != before;
  })) << "step 3: the lost non-seed is dialled again";
  EXPECT_TRUE(WaitFor([&] {
    return capture.Contents().find("Successfully re-connected to peer " + other->m->ID()) !=
           std::string::npos;
  }));
  before.reset();
  p.reset();

  a->m->peerTable()->GetPeer(seed->m->ID())->GetConnection()->stopForError(Error("test: lost"));
  EXPECT_TRUE(WaitFor([&] { return !a->m->PeerExists(seed->m->ID()); }))
      << "step 4: the lost seed leaves the table";
  // Absence needs time to show: a redial would have this second in which to appear.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(a->m->PeerExists(seed->m->ID())) << "and is not redialled by the loss handling";
  // The single match belongs to the non-seed lost earlier; a second would mean that the seed's
  // loss had led to a redial too.
  EXPECT_EQ(Count(capture.Contents(), "trying to re-connect"), 1u) << capture.Contents();
  EXPECT_TRUE(a->m->discMgr()->isSeedPeer(seed->m->ID())) << "the seed map keeps it";
  EXPECT_FALSE(a->m->Send(seed->m->ID(), types::Message{.ChannelID = common::ChannelIDTransaction,
                                                        .Content = std::string("x")}))
      << "a seed that has gone is still sampled, and the send to it fails";
  EXPECT_EQ(a->m->samplePeers(1, false), std::vector<std::string>{seed->m->ID()});
}

TEST_F(LostPeerTest, InSeedOnlyModeALostSeedIsRedialled) {
  // Both nodes in seed-only mode; the seed admits 127.0.0.1 as the IP of a seed of its
  // own (a port nobody listens on).
  config::Global().Set("p2p.seedPeerOnly", true);
  auto seed = StartNode(dir_, "seed", {"127.0.0.1:1"});
  ASSERT_TRUE(seed);
  auto opts = FastOptions(dir_, "a");
  // Unlike the test above, no pulse setting is needed, as the discovery pulse does not run in
  // seed-only mode.
  opts.timings.highConnectivityCheck = 600s;  // only the loss handling may dial
  auto a = StartNode(dir_, "a", {seed->Address()}, &opts);
  ASSERT_TRUE(a);
  ASSERT_TRUE(WaitFor([&] { return a->m->PeerExists(seed->m->ID()); })) << "step 1";
  log::LogCapture capture(p2p::Logger().logger());
  auto before = a->m->peerTable()->GetPeer(seed->m->ID());
  before->GetConnection()->stopForError(Error("test: lost"));
  EXPECT_TRUE(WaitFor([&] {
    return capture.Contents().find("Successfully re-connected to peer " + seed->m->ID()) !=
           std::string::npos;
  })) << "step 2: the lost seed is dialled again at once";
  EXPECT_NE(a->m->peerTable()->GetPeer(seed->m->ID()), before);
}

TEST_F(LostPeerTest, SeedCheckRedialsALostSeed) {
  auto seed = StartNode(dir_, "seed", {});
  ASSERT_TRUE(seed);
  auto a = StartNode(dir_, "a", {seed->Address()});  // seed check every second
  ASSERT_TRUE(a);
  ASSERT_TRUE(WaitFor([&] { return a->m->PeerExists(seed->m->ID()); })) << "step 1";
  auto before = a->m->peerTable()->GetPeer(seed->m->ID());
  // Outside seed-only mode the loss handling leaves a seed alone, as the first of these tests
  // shows, so it cannot be what dials the seed again here.
  before->GetConnection()->stopForError(Error("test: lost"));
  EXPECT_TRUE(WaitFor([&] {
    auto now = a->m->peerTable()->GetPeer(seed->m->ID());
    return now && now != before;
  })) << "step 2: the check finds no seed connected and dials it";
}

}  // namespace
}  // namespace corvex::p2p::messenger
