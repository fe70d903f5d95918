// Gateway discovery and port choice against a NAT-PMP gateway of the test's own on
// 127.0.0.1:5351.
#include "chain/p2p/nat/nat.h"

#include <gtest/gtest.h>

#include "chain/p2p/netutil/upnp.h"
#include "platform/nat/fake_natpmp_test_util.h"

namespace corvex::p2p::nat {
namespace {

using namespace std::chrono_literals;

TEST(NatRandomPort, StaysInRange) {
  for (int i = 0; i < 2000; ++i) {
    int p = randomPort();
    ASSERT_GE(p, 10000);
    ASSERT_LE(p, 65534);
  }
}

TEST(NatPmpGateway, MapsARandomPortThenRenewsTheSameOne) {
  corvex::nat::FakeNatPmp gw;
  if (!gw.bound()) GTEST_SKIP() << "127.0.0.1:5351 is taken by another test";
  DiscoverOptions o;
  o.natpmpGateway = "127.0.0.1";
  o.timeout = 30s;
  auto n = DiscoverGateway(o);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ((*n)->Type(), "NAT-PMP");
  EXPECT_EQ(*(*n)->GetDeviceAddress(), netutil::ParseIP("127.0.0.1"));
  EXPECT_EQ(*(*n)->GetExternalAddress(), netutil::ParseIP("203.0.113.7"));
  auto internal = (*n)->GetInternalAddress();
  ASSERT_TRUE(internal) << internal.error().message();
  EXPECT_EQ(*internal, netutil::ParseIP("127.0.0.1"));

  auto first = (*n)->AddPortMapping("tcp", 7001, "tcp", 60s);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_GE(*first, 10000);
  EXPECT_LE(*first, 65534);
  auto again = (*n)->AddPortMapping("tcp", 7001, "tcp", 60s + 900ms);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *first) << "a renewal asks for the same port";
  auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.op, 2) << "TCP";
    EXPECT_EQ(r.internal, 7001);
    EXPECT_EQ(r.external, *first);
    EXPECT_EQ(r.lifetime, 60u) << "whole seconds";
  }

  SCOPED_TRACE("refused: the stored port, then three random ones");
  gw.result = 2;
  auto refused = (*n)->AddPortMapping("tcp", 7001, "tcp", 60s);
  ASSERT_FALSE(refused);
  reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[2].external, *first);

  SCOPED_TRACE("forgotten port");
  gw.result = 0;
  ASSERT_TRUE((*n)->DeletePortMapping("tcp", 7001));
  EXPECT_EQ(gw.requests().size(), 6u) << "deleting sends nothing";
}

TEST(NatDiscover, NoGatewayIsErrNoNATFound) {
  DiscoverOptions o;
  o.natpmpGateway = "127.0.0.2";  // nothing answers NAT-PMP there
  o.natpmpWait = 500ms;
  o.timeout = 30s;
  auto n = DiscoverGateway(o);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrNoNATFound)) << n.error().message();
}

}  // namespace
}  // namespace corvex::p2p::nat
