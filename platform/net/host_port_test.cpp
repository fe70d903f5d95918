/*
 * Checks both splitters with tables of addresses, each row giving either the parts wanted or the
 * exact error text. The first table covers the host rules and the port's range, the second what
 * changes when the port stays text.
 */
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
  // The rows keep to the edges: ports 0 and 65535 pass and 65536 does not, and an empty host is
  // accepted. "fe80::1:7001" is refused because, without brackets, nothing tells the port from the
  // address. In "[[::1]:80" the first closing bracket ends the host, which leaves "[::1" with a
  // stray bracket inside.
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
      {"[[::1]:80", "", 0, "address [[::1]:80: unexpected bracket in address"},
      {"[::1]:8]", "", 0, "address [::1]:8]: unexpected bracket in address"},
      {"fe80::1:7001", "", 0, "address fe80::1:7001: too many colons in address"},
      {"host:", "", 0, "address host:: invalid port"},
      {"host:http", "", 0, "address host:http: invalid port"},
      {"host:65536", "", 0, "address host:65536: invalid port"},
      {"host:-1", "", 0, "address host:-1: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    // An empty error marks a row that must succeed; in the other rows host and port are not looked
    // at.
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

// The text form leaves the port unread: empty, a service name or digits out of range all
// pass; the host rules are the same as above.
TEST(SplitHostPortText, LeavesThePortUnread) {
  struct Case {
    std::string in, host, port;
    std::string error;  // empty: succeeds
  };
  // "h:70000" passes here, though SplitHostPort would refuse it as out of range. ":" gives two
  // empty parts, since the colon alone is required.
  const Case cases[] = {
      {"graylog.example:12201", "graylog.example", "12201", ""},
      {"graylog.example:gelf", "graylog.example", "gelf", ""},
      {"[::1]:", "::1", "", ""},
      {"h:70000", "h", "70000", ""},
      {":", "", "", ""},
      {"h", "", "", "address h: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"h:8]", "", "", "address h:8]: unexpected bracket in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPortText(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    } else {
      ASSERT_FALSE(r);
      // The whole message is compared, so the address it names counts too.
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace corvex::net
