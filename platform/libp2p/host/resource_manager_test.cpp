// The host's resource scopes: each refuses past its own limit and names it, a reservation
// holds in every scope above it or in none, and what a connection held goes back when it
// goes.
#include "platform/libp2p/host/resource_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/libp2p/host/echo_host_test_util.h"

namespace corvex::libp2p::host {
namespace {

using testutil::NewPeerId;

// The refusal's text, or "" for none.
std::string Refusal(const Status& st) {
  if (st) return "";
  EXPECT_TRUE(st.error().Is(kErrResourceLimit)) << st.error().message();
  return st.error().message();
}

TEST(ResourceManager, ConnectionsCountInTheirUpgradeThenInTheirPeerAndInTheHost) {
  ResourceLimits l;
  l.transient.conns = 2;
  l.system.conns = 3;
  l.peer.conns_inbound = 1;
  ResourceManager rm(l);
  const PeerId p = NewPeerId(), q = NewPeerId();

  auto a = rm.OpenConn(true), b = rm.OpenConn(false);
  ASSERT_TRUE(a && b);
  auto c = rm.OpenConn(true);
  ASSERT_FALSE(c);
  EXPECT_EQ(Refusal(Fail(c.error())),
            "libp2p: resource limit reached: connections of the connections being set up (2)");
  EXPECT_EQ(rm.transient().conns(), 2);
  EXPECT_EQ(rm.system().fds, 2);

  ASSERT_TRUE((*a)->SetPeer(p));
  EXPECT_EQ(rm.transient().conns(), 1) << "out of the upgrade once its peer is known";
  EXPECT_EQ(rm.peer(p).conns_inbound, 1);
  auto d = rm.OpenConn(true);
  ASSERT_TRUE(d) << "room in the upgrade again";
  EXPECT_EQ(Refusal((*d)->SetPeer(p)),
            "libp2p: resource limit reached: inbound connections of the peer (1)");
  EXPECT_EQ(rm.transient().conns(), 2) << "a refused connection stays where it was";
  EXPECT_EQ(Refusal(Fail(rm.OpenConn(false).error())),
            "libp2p: resource limit reached: connections of the connections being set up (2)");
  ASSERT_TRUE((*b)->SetPeer(q));
  EXPECT_EQ(Refusal(Fail(rm.OpenConn(false).error())),
            "libp2p: resource limit reached: connections of the host (3)");

  a->reset();
  d->reset();
  b->reset();
  EXPECT_TRUE(rm.system().empty());
  EXPECT_TRUE(rm.transient().empty());
  EXPECT_EQ(rm.peers(), 0u) << "a peer holding nothing is forgotten";
}

// Streams and window growth of one peer's two connections: each connection, the peer and
// the host have a bound, and the first one reached refuses.
TEST(ResourceManager, StreamsAndGrowthHoldInTheConnectionThePeerAndTheHostOrInNone) {
  ResourceLimits l;
  l.conn.streams_inbound = 2;
  l.peer.streams_inbound = 3;
  l.system.streams = 4;
  l.conn.memory = 100;
  l.peer.memory = 150;
  l.system.memory = 1000;
  ResourceManager rm(l);
  const PeerId p = NewPeerId();
  auto a = *rm.OpenConn(true), b = *rm.OpenConn(true), c = *rm.OpenConn(false);
  ASSERT_TRUE(a->SetPeer(p) && b->SetPeer(p) && c->SetPeer(NewPeerId()));

  EXPECT_TRUE(a->ReserveStream(true) && a->ReserveStream(true));
  EXPECT_EQ(Refusal(a->ReserveStream(true)),
            "libp2p: resource limit reached: inbound streams of the connection (2)");
  EXPECT_TRUE(b->ReserveStream(true));
  EXPECT_EQ(Refusal(b->ReserveStream(true)),
            "libp2p: resource limit reached: inbound streams of the peer (3)");
  EXPECT_TRUE(c->ReserveStream(false));
  EXPECT_EQ(Refusal(c->ReserveStream(false)),
            "libp2p: resource limit reached: streams of the host (4)");
  EXPECT_EQ(a->usage().streams_inbound, 2) << "a refusal holds nothing anywhere";
  EXPECT_EQ(rm.peer(p).streams_inbound, 3);

  EXPECT_TRUE(a->ReserveMemory(100));
  EXPECT_FALSE(a->ReserveMemory(1)) << "past the connection's";
  EXPECT_FALSE(b->ReserveMemory(51)) << "past the peer's";
  EXPECT_TRUE(b->ReserveMemory(50));
  a->ReleaseMemory(100);
  a->ReleaseStream(true);
  EXPECT_TRUE(b->ReserveStream(true)) << "the peer's place given back";
  EXPECT_EQ(rm.system().memory, 50);

  a.reset();
  b.reset();
  c.reset();
  EXPECT_TRUE(rm.system().empty()) << "whatever a connection still held went with it";
  EXPECT_EQ(rm.peers(), 0u);
}

// Streams in negotiation: a connection has its own share and the host a bound in all; a
// place may pass from one connection to another without being free in between.
TEST(ResourceManager, StreamsInNegotiationHaveAShareOfTheConnectionAndABoundInAll) {
  ResourceLimits l;
  l.conn_negotiating = 2;
  l.transient.streams_inbound = 3;
  ResourceManager rm(l);
  auto a = *rm.OpenConn(true), b = *rm.OpenConn(true);
  ASSERT_TRUE(a->SetPeer(NewPeerId()) && b->SetPeer(NewPeerId()));
  EXPECT_TRUE(a->BeginNegotiation() && a->BeginNegotiation());
  EXPECT_EQ(Refusal(a->BeginNegotiation()),
            "libp2p: resource limit reached: streams in negotiation on the connection (2)");
  EXPECT_TRUE(b->BeginNegotiation());
  EXPECT_EQ(Refusal(b->BeginNegotiation()),
            "libp2p: resource limit reached: streams in negotiation in all (3)");
  EXPECT_TRUE(b->TakeNegotiation(*a));
  EXPECT_EQ(a->negotiating(), 1);
  EXPECT_EQ(b->negotiating(), 2);
  EXPECT_EQ(rm.transient().streams_inbound, 3) << "the place passed on, not freed";
  EXPECT_FALSE(b->TakeNegotiation(*a)) << "past the taker's share";
  a->EndNegotiation();
  EXPECT_EQ(rm.transient().streams_inbound, 2);
  b.reset();
  EXPECT_EQ(rm.transient().streams_inbound, 0) << "a connection's places went with it";
}

}  // namespace
}  // namespace corvex::libp2p::host
