#include "chain/p2p/messenger/inbound_peer_listener.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "chain/crypto/keys/keys.h"
#include "chain/log/log_capture_test_util.h"
#include "chain/p2p/logger.h"
#include "chain/p2p/messenger/messenger_test_util.h"
#include "chain/p2p/netutil/gateway_responder_test_util.h"
#include "chain/p2p/netutil/upnp.h"
#include "platform/config/reader.h"
#include "platform/net/mem_stream.h"
#include "platform/testkit/testkit.h"

namespace corvex::p2p::messenger {
namespace {

using namespace std::chrono_literals;

// The settings every listener test starts from; tests change what they exercise.
void ResetSettings() {
  auto& cfg = config::Global();
  cfg.Set("p2p.seedPeerOnly", false);
  cfg.Set("p2p.maxNumPeers", 64);
  cfg.Set("p2p.isBootstrapNode", false);
  cfg.Set("p2p.connectionFIFO", false);
  cfg.Set("p2p.maxConnections", 2048);
}

// A discovery manager stand-in: a real peer table, a seed IP rule, and an inbound
// connect that keeps each admitted socket open (or fails, when told to).
class FakeOwner : public InboundPeerOwner {
 public:
  FakeOwner() : table_(peer::PeerTable::CreatePeerTable((dir_.path() / "pt").string(), 10)) {}

  peer::PeerTable* GetPeerTable() override { return table_.get(); }
  bool IsASeedPeerIgnoringPort(netutil::NetAddress& addr) override {
    return seedIP_ && addr.String().rfind(*seedIP_ + ":", 0) == 0;
  }
  Expected<std::shared_ptr<peer::Peer>> ConnectWithInboundPeer(std::unique_ptr<net::TcpConn> conn,
                                                               bool persistent) override {
    EXPECT_TRUE(persistent);
    std::lock_guard lock(mu_);
    admitted_++;
    cv_.notify_all();
    if (failHandshake_) return Fail(Error("handshake refused by the test"));
    held_.push_back(std::move(conn));
    return std::shared_ptr<peer::Peer>();
  }

  int admitted() {
    std::lock_guard lock(mu_);
    return admitted_;
  }
  bool WaitAdmitted(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return admitted_ >= n; });
  }
  void SetFailHandshake(bool f) {
    std::lock_guard lock(mu_);
    failHandshake_ = f;
  }
  void SetSeedIP(std::optional<std::string> ip) { seedIP_ = std::move(ip); }
  void DropHeld() {
    std::lock_guard lock(mu_);
    held_.clear();
  }

 private:
  testkit::TempDir dir_;
  std::unique_ptr<peer::PeerTable> table_;
  std::optional<std::string> seedIP_;
  std::mutex mu_;
  std::condition_variable cv_;
  int admitted_ = 0;
  bool failHandshake_ = false;
  std::vector<std::unique_ptr<net::TcpConn>> held_;
};

std::unique_ptr<InboundPeerListener> ListenLocal(FakeOwner* owner) {
  auto l = createInboundPeerListener(owner, "tcp", "127.0.0.1:0", 0, true, 10);
  l->SetCoolOff({.admitted = 1500ms, .failedHandshake = 20s});
  return l;
}

std::unique_ptr<net::TcpConn> Dial(InboundPeerListener& l) {
  auto c = net::Dial(sync::Context(), "127.0.0.1", l.ListenerPort(), 30s);
  EXPECT_TRUE(c) << "dial the listener";
  return c ? std::move(*c) : nullptr;
}

// Whether the listener closed the connection on us (a refusal) within the bound.
bool Refused(net::TcpConn& c) {
  c.SetReadDeadline(net::Clock::now() + 30s);
  uint8_t b[1];
  auto r = c.Read(b);
  if (r) return *r == 0;                   // the end of the stream
  return !r.error().Is(net::kErrTimeout);  // or a reset
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSettings(); }
  void TearDown() override { ResetSettings(); }
  FakeOwner owner_;
};

TEST_F(ListenerTest, CoolOffRefusesAnIpBetweenAdmissionsWhateverItsPort) {
  auto l = ListenLocal(&owner_);
  EXPECT_TRUE(l->Start(sync::Context()));

  auto first = Dial(*l);
  ASSERT_TRUE(owner_.WaitAdmitted(1)) << "step 1: the first connection is admitted";
  auto second = Dial(*l);  // another source port, same IP
  EXPECT_TRUE(Refused(*second)) << "step 2: a second connection within the window is refused";
  EXPECT_EQ(owner_.admitted(), 1);
  auto until = l->coolOffPool().Get("127.0.0.1");
  ASSERT_TRUE(until) << "step 3: the admitted IP has an entry";
  EXPECT_EQ(l->coolOffPool().Len(), 1u) << "keyed by IP alone";

  // A refusal does not move the entry, so the window ends when the first one set.
  std::this_thread::sleep_until(*until + 100ms);
  auto third = Dial(*l);
  EXPECT_TRUE(owner_.WaitAdmitted(2)) << "step 4: after the window a connection is admitted";
  l->Stop();
  l->Wait();
}

TEST_F(ListenerTest, FailedHandshakeKeepsTheIpOutForTheLongerWindow) {
  auto l = ListenLocal(&owner_);
  owner_.SetFailHandshake(true);
  std::atomic<int> failures{0};
  l->SetInboundCallback([&](std::shared_ptr<peer::Peer>, const Status& st) {
    if (!st) failures++;
  });
  EXPECT_TRUE(l->Start(sync::Context()));
  auto first = Dial(*l);
  ASSERT_TRUE(owner_.WaitAdmitted(1)) << "step 1: the connection reaches the handshake";
  EXPECT_TRUE(Refused(*first)) << "step 2: the failed handshake closes the connection";
  // The callback runs after the cool-off entry is written.
  ASSERT_TRUE(WaitFor([&] { return failures.load() == 1; })) << "the callback hears of it";
  auto until = l->coolOffPool().Get("127.0.0.1");
  ASSERT_TRUE(until);
  EXPECT_GT(*until, CoolOffPool::Clock::now() + 10s) << "step 3: the long window is set";
  std::this_thread::sleep_for(1600ms);  // past the short window
  auto second = Dial(*l);
  EXPECT_TRUE(Refused(*second)) << "step 4: still refused after the admission window";
  EXPECT_EQ(owner_.admitted(), 1);
}

TEST_F(ListenerTest, DefaultWindowsAreThreeAndSixtySeconds) {
  InboundPeerListener::CoolOff d;
  EXPECT_EQ(d.admitted, 3s);
  EXPECT_EQ(d.failedHandshake, 60s);
}

TEST_F(ListenerTest, PeerLimitRefusesOrPurgesTheOldestNonSeed) {
  struct Case {
    const char* name;
    bool fifo, bootstrap;
    common::NodeType secondType;
    bool admitted;
    bool coolingOff = false;  // the dialling IP is in its cool-off already
  };
  const Case cases[] = {
      {"at the limit, no FIFO: refused", false, false, common::NodeTypeBlockchainNode, false},
      {"at the limit with FIFO: oldest non-seed purged", true, false,
       common::NodeTypeBlockchainNode, true},
      {"at the limit with FIFO, the IP cooling off: refused, nobody purged", true, false,
       common::NodeTypeBlockchainNode, false, true},
      {"a Nimbar peer does not count on an ordinary node", false, false, common::NodeTypeNimbarNode,
       true},
      {"a Nimbar peer counts on a bootstrap node", false, true, common::NodeTypeNimbarNode, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOwner owner;
    auto& cfg = config::Global();
    cfg.Set("p2p.maxNumPeers", 2);
    cfg.Set("p2p.connectionFIFO", c.fifo);
    cfg.Set("p2p.isBootstrapNode", c.bootstrap);
    auto seed = TablePeer("10.0.0.1:7001", common::NodeTypeBlockchainNode, true);
    auto other = TablePeer("10.0.0.2:7001", c.secondType);
    owner.GetPeerTable()->AddPeer(seed);
    owner.GetPeerTable()->AddPeer(other);
    auto l = ListenLocal(&owner);
    const auto coolingUntil = CoolOffPool::Clock::now() + 1h;
    if (c.coolingOff) l->coolOffPool().Add("127.0.0.1", coolingUntil);
    EXPECT_TRUE(l->Start(sync::Context()));
    auto conn = Dial(*l);
    if (c.admitted) {
      EXPECT_TRUE(owner.WaitAdmitted(1)) << "admitted";
    } else {
      EXPECT_TRUE(Refused(*conn)) << "refused";
      EXPECT_EQ(owner.admitted(), 0);
      auto entry = l->coolOffPool().Get("127.0.0.1");
      if (c.coolingOff) {
        EXPECT_EQ(entry, coolingUntil) << "the refusal left the cool-off as it was";
      } else {
        EXPECT_FALSE(entry) << "a refusal leaves no cool-off entry";
      }
    }
    const bool purged = c.fifo && c.admitted;
    EXPECT_EQ(owner.GetPeerTable()->PeerExists(other->ID()), !purged);
    EXPECT_TRUE(owner.GetPeerTable()->PeerExists(seed->ID())) << "the seed always stays";
    l->Stop();
    l->Wait();
  }
}

TEST_F(ListenerTest, SeedOnlyModeAdmitsSeedIpsPastLimitAndCoolOff) {
  auto& cfg = config::Global();
  cfg.Set("p2p.seedPeerOnly", true);
  cfg.Set("p2p.maxNumPeers", 0);
  {
    SCOPED_TRACE("a seed IP");
    owner_.SetSeedIP("127.0.0.1");
    auto l = ListenLocal(&owner_);
    EXPECT_TRUE(l->Start(sync::Context()));
    auto a = Dial(*l);
    auto b = Dial(*l);  // within the cool-off and over the limit of 0
    EXPECT_TRUE(owner_.WaitAdmitted(2)) << "both admitted";
    l->Stop();
    l->Wait();
  }
  {
    SCOPED_TRACE("an IP of no seed");
    owner_.SetSeedIP("10.9.9.9");
    auto l = ListenLocal(&owner_);
    EXPECT_TRUE(l->Start(sync::Context()));
    auto c = Dial(*l);
    EXPECT_TRUE(Refused(*c)) << "refused";
    EXPECT_EQ(owner_.admitted(), 2);
  }
}

TEST_F(ListenerTest, OpenConnectionCapHoldsAcceptUntilOneCloses) {
  config::Global().Set("p2p.maxConnections", 1);
  auto l = ListenLocal(&owner_);
  l->SetCoolOff({.admitted = 0ms, .failedHandshake = 0ms});
  EXPECT_TRUE(l->Start(sync::Context()));
  auto a = Dial(*l);
  ASSERT_TRUE(owner_.WaitAdmitted(1)) << "step 1: first admitted";
  auto b = Dial(*l);  // completes in the backlog, but is not taken while a is open
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(owner_.admitted(), 1) << "step 2: the cap holds the second back";
  owner_.DropHeld();  // closes a on our side
  EXPECT_TRUE(owner_.WaitAdmitted(2)) << "step 3: a freed slot lets the second in";
}

TEST_F(ListenerTest, StopEndsTheAcceptLoopWithoutEndingTheProcess) {
  log::LogCapture capture(p2p::Logger().logger());
  auto l = ListenLocal(&owner_);
  EXPECT_TRUE(l->Start(sync::Context()));
  ASSERT_TRUE(WaitFor([&] {
    return capture.Contents().find("listen routine started") != std::string::npos;
  })) << "step 1: the loop runs";
  l->Stop();
  l->Wait();
  EXPECT_EQ(capture.Contents().find("net listener error"), std::string::npos)
      << "step 2: the closed socket is a stop, not a failure to accept";
}

// Running out of descriptors makes accept fail; the listener must log it, wait, and go
// on serving once descriptors are free again. Runs in a child so that the lowered limit
// touches nothing else.
TEST(ListenerDeathTest, AcceptFailuresAreRetriedNotFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The owner and the listener go before the exit: the listener's threads joined,
        // the sockets closed, nothing left running while the process ends.
        std::exit([] {
          ResetSettings();
          FakeOwner owner;
          auto l = ListenLocal(&owner);
          l->SetCoolOff({.admitted = 0ms, .failedHandshake = 0ms});
          EXPECT_TRUE(l->Start(sync::Context()));
          // A first client while descriptors are free: everything the later steps use
          // has run once, so that nothing else than the accept needs a descriptor while
          // none is free (a sanitizer's first check of a type opens a pipe).
          auto first = net::Dial(sync::Context(), "127.0.0.1", l->ListenerPort(), 30s);
          if (!first || !owner.WaitAdmitted(1)) return 2;
          // Fill every free descriptor under a low limit but one, which the client takes.
          rlimit lim{};
          getrlimit(RLIMIT_NOFILE, &lim);
          rlimit low = lim;
          low.rlim_cur = 256;
          setrlimit(RLIMIT_NOFILE, &low);
          std::vector<int> filler;
          for (int fd; (fd = dup(0)) >= 0;) filler.push_back(fd);
          close(filler.back());
          filler.pop_back();
          auto client = net::Dial(sync::Context(), "127.0.0.1", l->ListenerPort(), 30s);
          if (!client) return 3;
          std::this_thread::sleep_for(1500ms);  // several failed accepts, backing off
          if (owner.admitted() != 1) return 4;
          for (int fd : filler) close(fd);
          setrlimit(RLIMIT_NOFILE, &lim);
          const int code = owner.WaitAdmitted(2) ? 0 : 5;
          l->Stop();
          l->Wait();
          return code;
        }());
      },
      ::testing::ExitedWithCode(0), "net listener error");
}

TEST(ListenerDeathTest, TakenPortEndsTheProcessAfterFiveTries) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto taken = net::TcpListener::Listen(net::Endpoint{"127.0.0.1", 0});
  ASSERT_TRUE(taken);
  const std::string addr = "127.0.0.1:" + std::to_string((*taken)->addr().port);
  EXPECT_EXIT(
      {
        FakeOwner owner;
        createInboundPeerListener(&owner, "tcp", addr, 0, true, 10);
      },
      ::testing::ExitedWithCode(1), "Failed to initiate net listener");
}

TEST(ListenerDeathTest, BadLocalAddressesEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeOwner owner;
  EXPECT_EXIT(createInboundPeerListener(&owner, "tcp", "0.0.0.0", 0, true, 10),
              ::testing::ExitedWithCode(1), "failed to split host and port for: 0.0.0.0");
  EXPECT_EXIT(createInboundPeerListener(&owner, "tcp", "0.0.0.0:x1", 0, true, 10),
              ::testing::ExitedWithCode(1), "failed to extract port for: 0.0.0.0:x1");
}

// The external-address cases run in a child with a network namespace of its own (only a
// loopback device, set up by `ip`), so that they do not depend on this machine's devices.
bool CanUseNetNamespace() {
  return geteuid() == 0 && testkit::HaveProgram("ip") && testkit::HaveProgram("unshare") &&
         testkit::Run({"unshare", "-n", "true"}).exit_code == 0;
}

// In the child: a fresh namespace, then the given `ip` commands.
void EnterNetNamespace(const std::vector<std::vector<std::string>>& ipCommands) {
  if (unshare(CLONE_NEWNET) != 0) std::exit(10);
  for (const auto& args : ipCommands) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (testkit::Run(argv).exit_code != 0) std::exit(11);
  }
}

TEST(ListenerDeathTest, ExternalAddressIsTheFirstNonLoopbackIPv4) {
  if (!CanUseNetNamespace()) GTEST_SKIP() << "needs root, ip and network namespaces";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        EnterNetNamespace(
            {{"link", "set", "lo", "up"}, {"addr", "add", "198.51.100.7/32", "dev", "lo"}});
        FakeOwner owner;
        auto l = createInboundPeerListener(&owner, "tcp", "0.0.0.0:0", 0, true, 10);
        const std::string want = "198.51.100.7:" + std::to_string(l->ListenerPort());
        std::fprintf(stderr, "external %s\n", l->ExternalAddress()->String().c_str());
        if (l->ExternalAddress()->String() != want) std::exit(2);
        if (l->InternalAddress()->String().rfind(":0") == std::string::npos) std::exit(3);
        if (l->String() != "InboundPeerListener(@" + want + ")") std::exit(4);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "external 198.51.100.7:");
}

TEST(ListenerDeathTest, OnlyLoopbackMeansNoExternalAddress) {
  if (!CanUseNetNamespace()) GTEST_SKIP() << "needs root, ip and network namespaces";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        EnterNetNamespace({{"link", "set", "lo", "up"}});
        FakeOwner owner;
        createInboundPeerListener(&owner, "tcp", "127.0.0.1:0", 0, true, 10);
      },
      ::testing::ExitedWithCode(1), "Could not determine external address!");
}

// The listener's UPnP step against a gateway of the test's own: a reply that names no IP
// still gets the mapping asked for, and the lines say what was got.
TEST(ListenerUpnpTest, AnExternalAddressThatIsNoIPStillGetsItsMapping) {
  if (!netutil::LocalIPv4()) GTEST_SKIP() << "UPnP discovery needs an IPv4 address outside 127/8";
  netutil::HttpResponder http;
  http.Route("/desc.xml", {200, netutil::Description(netutil::kIpService)});
  http.Route("/ctl/IPConn", {200,
                             "<?xml version=\"1.0\"?><s:Envelope "
                             "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
                             "<u:GetExternalIPAddressResponse xmlns:u=\"urn:x\">"
                             "<NewExternalIPAddress>not an address</NewExternalIPAddress>"
                             "</u:GetExternalIPAddressResponse></s:Body></s:Envelope>"});
  const std::string answer =
      "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
      "LOCATION: " +
      http.Url("/desc.xml") + "\r\n\r\n";
  netutil::SsdpResponder ssdp({answer, answer});  // the first answer is dropped unread
  log::LogCapture capture(p2p::Logger().logger());
  auto external = UpnpExternalAddress(ssdp.addr(), 0, 7001);
  ASSERT_TRUE(external);
  EXPECT_TRUE(external->IP.empty());
  EXPECT_EQ(external->Port, 7650) << "the default external port";
  size_t mappings = 0;
  for (const auto& r : http.requests())
    mappings += r.find("#AddPortMapping\"") != std::string::npos;
  EXPECT_EQ(mappings, 1u) << "the mapping was not asked for";
  EXPECT_NE(capture.Contents().find("Getting UPNP external address"), std::string::npos);
  EXPECT_NE(capture.Contents().find("Got UPNP external address: " + external->String()),
            std::string::npos);
}

TEST(CoolOffPoolTest, DropsTheLeastRecentlyUsed) {
  CoolOffPool pool(2);
  auto t = CoolOffPool::Clock::now() + 1h;
  pool.Add("a", t);
  pool.Add("b", t);
  ASSERT_TRUE(pool.Get("a"));  // a is now the most recent
  pool.Add("c", t);
  EXPECT_TRUE(pool.Get("a"));
  EXPECT_FALSE(pool.Get("b")) << "b was the least recently used";
  EXPECT_TRUE(pool.Get("c"));
  EXPECT_EQ(pool.Len(), 2u);
  EXPECT_TRUE(pool.Refuses("a", CoolOffPool::Clock::now()));
  EXPECT_FALSE(pool.Refuses("a", t)) << "refuses only before its point in time";
}

}  // namespace
}  // namespace corvex::p2p::messenger
