// The NAT-PMP client against a NAT-PMP gateway of the test's own on 127.0.0.1, and
// discovery with no gateway to find. No test here talks to a real router.
#include "platform/nat/gateway.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/nat/fake_natpmp_test_util.h"
#include "platform/testkit/netns.h"

namespace corvex::nat {
namespace {

using namespace std::chrono_literals;

// Walks through discovery, address lookup, mapping and removal, then reads the fake gateway's log
// to see what was really sent.
TEST(NatPmp, AddressMappingAndRemovalAgainstAGateway) {
  FakeNatPmp gw;
  // The port is fixed by the protocol, so another process holding it means a skip, not a failure.
  if (!gw.bound()) GTEST_SKIP() << "127.0.0.1:5351 is taken";
  auto g = DiscoverNatPmp(5s, std::string("127.0.0.1"));
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ((*g)->Type(), "NAT-PMP");
  auto ip = (*g)->ExternalIp();
  ASSERT_TRUE(ip) << ip.error().message();
  EXPECT_EQ(*ip, "203.0.113.7");
  auto port = (*g)->AddMapping(Protocol::kTcp, 6666, 0, "test", 3600s);
  ASSERT_TRUE(port) << port.error().message();
  // No external port was suggested, so the fake grants internal + 1000: 6666 gives 7666. The next
  // call suggests 6000 and gets it.
  EXPECT_EQ(*port, 7666);
  EXPECT_EQ(*(*g)->AddMapping(Protocol::kUdp, 6666, 6000, "test", 60s), 6000);
  EXPECT_TRUE((*g)->DeleteMapping(Protocol::kTcp, 6666, 7666));
  auto reqs = gw.requests();
  // The fake logs mapping requests only, so the address queries do not count: two mappings and one
  // removal make 3.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].op, 2);  // TCP
  EXPECT_EQ(reqs[0].internal, 6666);
  EXPECT_EQ(reqs[0].lifetime, 3600u);
  EXPECT_EQ(reqs[1].op, 1);  // UDP
  EXPECT_EQ(reqs[2].lifetime, 0u) << "removal is a mapping with lifetime 0";
  // From here on the fake puts this result code in its replies, and the client must turn it into a
  // readable error.
  gw.result = 2;  // not authorized
  auto refused = (*g)->AddMapping(Protocol::kTcp, 6667, 0, "test", 3600s);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("refused: not authorized"), std::string::npos)
      << refused.error().message();
}

TEST(NatPmp, NoGatewayIsFoundInBoundedTime) {
  auto start = std::chrono::steady_clock::now();
  // Nothing answers NAT-PMP on loopback: the exchange ends on the refusal or the wait.
  auto g = DiscoverNatPmp(1s, std::string("127.0.0.1"));
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Is(kErrNoGateway)) << g.error().message();
  DiscoverOptions o;
  // With UPnP off, DiscoverGateway goes to loopback alone and sends no search to the real network.
  o.upnp = false;
  o.natpmp_wait = 1s;
  o.natpmp_gateway = "127.0.0.1";
  auto d = DiscoverGateway(o);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(kErrNoGateway));
  // A loose bound over both searches above, each given a wait of 1 s; it guards against hanging,
  // not slowness.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_FALSE(DiscoverNatPmp(1s, std::string("not an address")));
}

// A namespace with only loopback has no route for the multicast search, which must end as
// kErrNoGateway and print nothing.
TEST(Upnp, WithoutARouteToTheSearchGroupTheSearchEndsWithoutALine) {
  if (auto why = testkit::NetnsUnavailable()) GTEST_SKIP() << "no network namespaces: " << *why;
  testkit::NetNamespace bare;  // loopback alone
  testkit::InNamespace in(bare);
  testing::internal::CaptureStderr();
  auto g = DiscoverUpnp(1s);
  // Capturing ends before the first ASSERT, since an early return would leave standard error
  // redirected.
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Is(kErrNoGateway)) << g.error().message();
  EXPECT_EQ(err, "") << "what the search wrote to standard error";
}

}  // namespace
}  // namespace corvex::nat
