// The host's connection manager when none is given: one that accepts and ignores everything;
// and the platform's decay and bump rules for managers that keep decaying tags.
#include "platform/libp2p/host/conn_manager.h"

#include <gtest/gtest.h>

#include "platform/libp2p/host/echo_host_test_util.h"

namespace corvex::libp2p::host {
namespace {

TEST(ConnManager, TheHostsDefaultAcceptsAndIgnores) {
  auto h = testutil::MakeEchoHost();
  ConnManager& m = h->conn_manager();
  EXPECT_NE(dynamic_cast<NullConnManager*>(&m), nullptr);
  PeerId p = h->id();
  m.Protect(p, "pubsub:t");
  m.Protect(p, "pubsub:<direct>");
  EXPECT_FALSE(m.IsProtected(p, "pubsub:t"));
  EXPECT_FALSE(m.Unprotect(p, "pubsub:t"));
  m.TagPeer(p, "x", 5);
  m.UntagPeer(p, "x");
  EXPECT_EQ(m.decayer(), nullptr) << "no decaying tags";
}

TEST(ConnManager, DecayAndBumpRules) {
  auto bump = BumpSumBounded(0, 15);
  auto decay = DecayFixed(1);
  // Twenty deliveries hold 15 points; one period takes 1; fifteen remove the value.
  int v = 0;
  for (int i = 0; i < 20; i++) v = bump(v, 1);
  EXPECT_EQ(v, 15);
  EXPECT_EQ(bump(3, -10), 0);
  auto [after, drop] = decay(v);
  EXPECT_EQ(after, 14);
  EXPECT_FALSE(drop);
  int periods = 1;
  for (v = after; !drop; periods++) std::tie(v, drop) = decay(v);
  EXPECT_EQ(periods, 15);
  EXPECT_EQ(v, 0);
}

}  // namespace
}  // namespace corvex::libp2p::host
