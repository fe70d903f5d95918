// The hostile-peer table of the chain node's network surface: each row one attack on a
// real ombrel, with the honest node linked to it throughout (see hostile_peer_test_util.h
// for what every row keeps). Each attack lasts a few seconds: enough to show its bound,
// not a flood; the long floods are the soak's (hostile_chain).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/net/tcp.h"
#include "platform/sync/task_group.h"
#include "tests/hostile/chain/attacks.h"
#include "tests/ombrel/hostile_peer_test_util.h"

namespace corvex::ombrel_test {
namespace {

namespace hostile = hostile::chain;

TEST_F(HostilePeerTable, AddressRequestFloodFromAPeerThatNeverReads) {
  std::atomic<uint64_t> sent{0};
  RunRow({.sends = "address requests (c3 01 80 c0) as fast as the socket takes them, never "
                   "reading, for 4 s",
          .bound = "threads stay within 8 of their number before the attack",
          .bounds = {.threads = 8},
          .attack =
              [&](Attacker& a) {
                auto r = hostile::FloodAddressRequests(sync::Context(), AttackOn(a.target));
                ASSERT_TRUE(r) << r.error().message();
                sent = r->messages;
              },
          .after = [&](Attacker&) { EXPECT_GT(sent.load(), 1000u) << "the flood was no flood"; }});
}

TEST_F(HostilePeerTable, ImpostorsClaimingTheOtherNodesKeyInBothRoles) {
  // The target's key agreement with the honest node's key goes one way, the honest node's
  // with the target's the other: between them an impostor meets both roles.
  hostile::ImpostorOutcome atTarget, atHonest;
  const size_t duplicates = Count(net().target().Log(), "Stopping duplicated peer");
  RunRow({.sends = "a handshake announcing the honest node's key to the target, and the "
                   "target's to the honest node, then a frame of random bytes",
          .bound = "neither impostor enters a peer table: the node closes the connection "
                   "within 15 s and keeps its link",
          .bounds = {},
          .attack =
              [&](Attacker& a) {
                auto o = hostile::Impersonate(sync::Context(), a.target, net().honestKey(), 15s);
                ASSERT_TRUE(o) << "at the target: " << o.error().message();
                atTarget = *o;
                o = hostile::Impersonate(sync::Context(), a.honest, net().targetKey(), 15s);
                ASSERT_TRUE(o) << "at the honest node: " << o.error().message();
                atHonest = *o;
              },
          .after =
              [&](Attacker&) {
                EXPECT_TRUE(atTarget.closedByNode) << "the target kept the impostor's connection";
                EXPECT_TRUE(atHonest.closedByNode)
                    << "the honest node kept the impostor's connection";
                EXPECT_NE(atTarget.nodeOpened, atHonest.nodeOpened) << "both roles were met";
                EXPECT_EQ(Count(net().target().Log(), "Stopping duplicated peer"), duplicates)
                    << "an impostor replaced a peer\n"
                    << net().target().Log();
              }});
}

TEST_F(HostilePeerTable, UnsolicitedAddressRepliesAllOfferingOneAddress) {
  // The address offered is a listener in the attacker's namespace: it counts the dials.
  struct Offered {
    std::unique_ptr<net::TcpListener> listener;
    std::atomic<int> dials{0};
    sync::TaskGroup accepts;
    ~Offered() {
      if (listener) listener->Close();
      accepts.Wait();
    }
  } offered;
  std::atomic<uint64_t> replies{0};
  const size_t logBefore = net().target().Log().size();
  RunRow({.sends = "address replies nobody asked for, 62 entries each, all offering one "
                   "address of the attacker's, for 4 s",
          .bound = "at most 3 dials reach the address offered, descriptors within 16, the "
                   "target's log grows by less than 64 KiB",
          .bounds = {.descriptors = 16},
          .attack =
              [&](Attacker& a) {
                auto l = net::TcpListener::Listen(net::Endpoint{a.ip, 7001});
                ASSERT_TRUE(l) << l.error().message();
                offered.listener = std::move(*l);
                ASSERT_TRUE(offered.accepts.Go([&] {
                  while (auto c = offered.listener->Accept()) {
                    offered.dials++;
                    (*c)->Close();
                  }
                }));
                auto o = AttackOn(a.target);
                o.offer = a.ip + ":7001";
                auto r = hostile::SendUnsolicitedReplies(sync::Context(), o);
                ASSERT_TRUE(r) << r.error().message();
                replies = r->messages;
              },
          .after =
              [&](Attacker&) {
                EXPECT_GT(replies.load(), 100u) << "the attacker sent few replies";
                // A dial starts within 3 s of the reply that named it.
                std::this_thread::sleep_for(3s);
                EXPECT_LE(offered.dials.load(), 3) << "dials to the offered address";
                EXPECT_LT(net().target().Log().size() - logBefore, size_t{64} << 10)
                    << "the target's log grew too much";
              }});
}

// The drop of such a peer at the fourth ping tick (two minutes at the node's settings) is
// the connection's unit test; here the node serves everyone else meanwhile.
TEST_F(HostilePeerTable, APeerThatStopsReadingWhileItsAnswersPileUp) {
  RunRow({.sends = "a second of address requests, then one every 100 ms, never reading, for 4 s",
          .bound = "threads stay within 8 and the honest vote goes through while the answers "
                   "to the attacker pile up",
          .bounds = {.threads = 8},
          .attack =
              [&](Attacker& a) {
                auto r = hostile::StopReading(sync::Context(), AttackOn(a.target));
                ASSERT_TRUE(r) << r.error().message();
              },
          .after = nullptr});
}

TEST_F(HostilePeerTable, FramesAnnouncingTheLargestSizeOnFourConnections) {
  // One connection from each of four addresses: the cool-off lets one address in every
  // 3 seconds.
  std::vector<std::unique_ptr<Attacker>> more;
  for (int i = 0; i < 3; i++) more.push_back(net().NewAttacker());
  std::atomic<int> closed{0};
  RunRow({.sends = "on each of four connections the head of one frame of 16777215 bytes",
          .bound = "resident memory within 32 MiB, every such connection closed by the target",
          .bounds = {.residentBytes = 32 << 20},
          .attack =
              [&](Attacker& a) {
                std::vector<Attacker*> all = {&a};
                for (auto& m : more) all.push_back(m.get());
                sync::TaskGroup sessions;
                for (Attacker* one : all) {
                  EXPECT_TRUE(sessions.Go([&, one] {
                    testkit::InNamespace in(one->ns);
                    auto o = AttackOn(one->target);
                    o.sessions = 1;
                    auto r = hostile::AnnounceOversizedFrames(sync::Context(), o);
                    ASSERT_TRUE(r) << r.error().message();
                    closed += static_cast<int>(r->closed);
                  }));
                }
              },
          .after = [&](Attacker&) { EXPECT_EQ(closed.load(), 4) << "connections closed"; }});
}

}  // namespace
}  // namespace corvex::ombrel_test
