// Peers that misbehave are dropped, the good peers stay, and nothing they cost is kept:
// the process's threads and descriptors come back to their level afterwards.
#include <gtest/gtest.h>

#include <atomic>

#include "chain/log/log_capture_test_util.h"
#include "chain/p2p/logger.h"
#include "chain/p2p/messenger/messenger_test_util.h"
#include "platform/random/random.h"
#include "platform/sync/task_group.h"

namespace corvex::p2p::messenger {
namespace {

// Waits until the far end closes the connection (a read sees the end or a reset).
bool ClosedByPeer(net::TcpConn& c, std::chrono::seconds bound) {
  c.SetReadDeadline(net::Clock::now() + bound);
  uint8_t buf[4096];
  for (;;) {
    auto r = c.Read(buf);
    if (!r) return !r.error().Is(net::kErrTimeout);
    if (*r == 0) return true;
  }
}

constexpr const char* kParserRefusal = "Connection error: Failed to setup message parser";

std::unique_ptr<net::TcpConn> DialTo(uint16_t port) {
  auto c = net::Dial(sync::Context(), "127.0.0.1", port, 30s);
  return c ? std::move(*c) : nullptr;
}

class BadPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveExternalIPv4()) GTEST_SKIP() << "the listener needs an IPv4 address outside 127/8";
    ResetP2PSettings();
    // Two good peers are enough: nobody looks for more, so the network is quiet and the
    // counts are steady.
    config::Global().Set("p2p.minNumPeers", 2);
  }
  void TearDown() override { ResetP2PSettings(); }
  testkit::TempDir dir_;
};

TEST_F(BadPeersTest, MisbehavingPeersAreDroppedAndLeaveNothingBehind) {
  auto victim = StartNode(dir_, "victim", {});
  ASSERT_TRUE(victim);
  auto g1 = StartNode(dir_, "g1", {victim->Address()});
  auto g2 = StartNode(dir_, "g2", {victim->Address(), g1->Address()});
  ASSERT_TRUE(g1 && g2);
  std::vector<TestNode*> good = {victim.get(), g1.get(), g2.get()};
  auto connected = [&] {
    for (auto* a : good) {
      for (auto* b : good) {
        if (a != b && !a->m->PeerExists(b->m->ID())) return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(WaitFor(connected)) << "step 1: the good network forms";
  std::this_thread::sleep_for(1s);  // let the start-up dials and their threads end
  {
    // The process-wide timer thread starts on first use; have it running already.
    auto [c, cancel] = sync::WithTimeout(sync::Context(), 1ms);
    c.Wait();
    cancel();
  }
  const size_t threads0 = CountEntries("/proc/self/task");
  const size_t fds0 = CountEntries("/proc/self/fd");
  const uint16_t port = victim->m->ListenPort();

  std::atomic<int> failures{0};
  log::LogCapture capture(p2p::Logger().logger());
  sync::TaskGroup bad;
  // 60 that connect and never speak: the handshake deadline drops them.
  EXPECT_TRUE(bad.Go([&] {
    std::vector<std::unique_ptr<net::TcpConn>> stalls;
    for (int i = 0; i < 60; i++) {
      if (auto c = DialTo(port)) stalls.push_back(std::move(c));
    }
    for (auto& c : stalls) {
      if (!ClosedByPeer(*c, 60s)) failures++;
    }
    if (stalls.size() != 60) failures++;
  }));
  // 80 that send garbage instead of a handshake.
  EXPECT_TRUE(bad.Go([&] {
    for (int i = 0; i < 80; i++) {
      auto c = DialTo(port);
      if (!c) {
        failures++;
        continue;
      }
      std::vector<uint8_t> junk(200);
      (void)SystemRandom().Read(junk);
      junk[0] = 0xf9;  // a long list header: the handshake reads on, then fails
      (void)c->Write(junk);
      (void)c->CloseWrite();
      if (!ClosedByPeer(*c, 60s)) failures++;
    }
  }));
  // 60 that complete the handshake and flood frames on a channel nothing serves.
  EXPECT_TRUE(bad.Go([&] {
    for (int i = 0; i < 60; i++) {
      auto key = crypto::GenerateKeyPair()->first;
      auto p = peer::Peer::CreateOutboundPeer(*netutil::NewNetAddressString(victim->Address()),
                                              peer::GetDefaultPeerConfig(),
                                              connection::GetDefaultConnectionConfig());
      if (!p) {
        failures++;
        continue;
      }
      if (!(*p)->Handshake(types::CreateLocalNodeInfo(key, 1), "corvex_testnet", "1")) {
        failures++;
        continue;
      }
      auto [ctx, cancel] = sync::WithCancel(sync::Context());
      (*p)->Start(ctx);
      const std::string block(900, 'b');
      for (int k = 0; k < 20; k++) (void)(*p)->AttemptToSend(common::ChannelIDBlock, block);
      // The victim drops the peer on the first message it cannot parse.
      if (!WaitFor([&] { return Count(capture.Contents(), kParserRefusal) >= size_t(i + 1); },
                   30s)) {
        failures++;
      }
      cancel();
    }
  }));
  bad.Wait();
  EXPECT_EQ(failures.load(), 0) << "step 2: every bad peer was dropped by the victim";

  EXPECT_TRUE(WaitFor([&] { return victim->m->Peers(false).size() == 2; }))
      << "step 3: the victim keeps exactly its good peers";
  EXPECT_TRUE(connected()) << "step 4: the good peers keep each other";
  victim->m->Broadcast(
      types::Message{.ChannelID = common::ChannelIDTransaction, .Content = std::string("still")},
      false);
  EXPECT_TRUE(WaitFor([&] {
    return !g1->inbox->From("still").empty() && !g2->inbox->From("still").empty();
  })) << "step 5: and still hear the victim";

  EXPECT_TRUE(WaitFor([&] { return CountEntries("/proc/self/task") <= threads0; }))
      << "step 6: threads back to " << threads0 << ", now " << CountEntries("/proc/self/task");
  EXPECT_TRUE(WaitFor([&] { return CountEntries("/proc/self/fd") <= fds0; }))
      << "step 7: descriptors back to " << fds0 << ", now " << CountEntries("/proc/self/fd");
}

}  // namespace
}  // namespace corvex::p2p::messenger
