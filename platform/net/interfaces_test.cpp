#include "platform/net/interfaces.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvex::net {
namespace {

TEST(Interfaces, LoopbackIsListedAndWildcardsExpandToDialableAddresses) {
  auto v4 = InterfaceIPs(IpFamily::kV4);
  ASSERT_TRUE(v4) << v4.error().message();
  EXPECT_NE(std::find(v4->begin(), v4->end(), "127.0.0.1"), v4->end());
  for (const auto& ip : *v4) EXPECT_EQ(ip.find(':'), std::string::npos) << ip;

  auto expanded = ExpandWildcard(Endpoint{"0.0.0.0", 4001});
  ASSERT_FALSE(expanded.empty());
  for (const auto& e : expanded) {
    EXPECT_NE(e.ip, "0.0.0.0");
    EXPECT_EQ(e.port, 4001);
  }
  EXPECT_NE(std::find(expanded.begin(), expanded.end(), Endpoint{"127.0.0.1", 4001}),
            expanded.end());
  for (const char* ip : {"127.0.0.1", "10.1.2.3", "::1"}) {
    auto same = ExpandWildcard(Endpoint{ip, 80});
    ASSERT_EQ(same.size(), 1u);
    EXPECT_EQ(same[0], (Endpoint{ip, 80}));
  }
  // Without a usable IPv6 address the result is "::" itself, which passes too, so no count is
  // asserted. rfind from position 0 matches only a prefix.
  auto v6 = ExpandWildcard(Endpoint{"::", 80});
  for (const auto& e : v6) {
    EXPECT_NE(e.ip.rfind("fe80", 0), 0u) << "a link-local address needs a zone";
  }
}

}  // namespace
}  // namespace corvex::net
