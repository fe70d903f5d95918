// The host's connection manager when none is given: one that keeps protections and tags and
// picks the connections to trim, without decaying tags; and the platform's decay and bump
// rules for managers that keep decaying tags.
#include "platform/libp2p/host/conn_manager.h"

#include <gtest/gtest.h>

#include "platform/libp2p/host/echo_host_test_util.h"

namespace corvex::libp2p::host {
namespace {

using namespace std::chrono_literals;
using testutil::NewPeerId;

TEST(ConnManager, TheHostsDefaultKeepsProtectionsAndHasNoDecayingTags) {
  auto h = testutil::MakeEchoHost();
  ConnManager& m = h->conn_manager();
  EXPECT_NE(dynamic_cast<BasicConnManager*>(&m), nullptr);
  PeerId p = h->id();
  m.Protect(p, "pubsub:t");
  m.Protect(p, "pubsub:<direct>");
  EXPECT_TRUE(m.IsProtected(p, "pubsub:t"));
  EXPECT_TRUE(m.Unprotect(p, "pubsub:t")) << "still protected by the other tag";
  EXPECT_FALSE(m.IsProtected(p, "pubsub:t"));
  EXPECT_FALSE(m.Unprotect(p, "pubsub:<direct>")) << "the last protection went";
  EXPECT_EQ(m.decayer(), nullptr) << "no decaying tags";
}

// Over the high water mark the manager closes down to the low mark: never a protected peer
// nor a connection in its grace period, the least valued first and, among equals, the
// newest; at or under the mark, nothing.
TEST(ConnManager, TrimmingSparesProtectedAndYoungConnectionsAndTakesTheLeastValuedFirst) {
  BasicConnManager m({.low_water = 2, .high_water = 4, .grace = 30s});
  const auto now = std::chrono::steady_clock::now();
  const auto old = now - 5min;
  std::vector<PeerId> peers;
  for (int i = 0; i < 6; i++) peers.push_back(NewPeerId());
  m.Protect(peers[0], "revadid/t");
  m.TagPeer(peers[1], "a", 10);
  m.TagPeer(peers[1], "b", 5);
  m.TagPeer(peers[2], "a", 3);
  EXPECT_EQ(m.Value(peers[1]), 15);
  std::vector<ConnEntry> conns = {
      {peers[0], old},         // protected
      {peers[1], old},         // worth 15
      {peers[2], old},         // worth 3
      {peers[3], old},         // worth 0, older
      {peers[4], old + 1min},  // worth 0, newer
      {peers[5], now - 1s},    // in its grace period
  };
  EXPECT_TRUE(m.SelectTrim(std::span(conns).first(4)).empty()) << "at the high water mark";
  auto picked = m.SelectTrim(conns);
  EXPECT_EQ(picked, (std::vector<size_t>{4, 3, 2, 1})) << "six down to two, in this order";
  m.UntagPeer(peers[1], "a");
  EXPECT_EQ(m.Value(peers[1]), 5);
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
