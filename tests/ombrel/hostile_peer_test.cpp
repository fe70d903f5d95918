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

}  // namespace
}  // namespace corvex::ombrel_test
