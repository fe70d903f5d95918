#include "platform/net/host_port.h"

#include <gtest/gtest.h>

namespace corvex::net {
namespace {

TEST(SplitHostPort, Forms) {
  struct Case {
    std::string in, host;
    uint16_t port;
    std::string error;  // empty: succeeds
  };
  const Case cases[] = {
      {"127.0.0.1:7654", "127.0.0.1", 7654, ""},
      {"metrics.example.org:7654", "metrics.example.org", 7654, ""},
      {"[::1]:80", "::1", 80, ""},
      {":0", "", 0, ""},
      {"localhost:65535", "localhost", 65535, ""},
      {"example.org", "", 0, "address example.org: missing port in address"},
      {"::1:80", "", 0, "address ::1:80: too many colons in address"},
      {"[::1]80", "", 0, "address [::1]80: missing port in address"},
      {"[::1]", "", 0, "address [::1]: missing port in address"},
      {"[::1:80", "", 0, "address [::1:80: missing ']' in address"},
      {"a]b:1", "", 0, "address a]b:1: unexpected bracket in address"},
      {"host:", "", 0, "address host:: invalid port"},
      {"host:http", "", 0, "address host:http: invalid port"},
      {"host:65536", "", 0, "address host:65536: invalid port"},
      {"host:-1", "", 0, "address host:-1: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace corvex::net
