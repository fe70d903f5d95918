/*
 * Table tests that pair accepted spellings of loopback with near misses.
 */
#include "platform/net/loopback.h"

#include <gtest/gtest.h>

namespace corvex::net {
namespace {

TEST(IsLoopbackHost, Table) {
  const struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"localhost.", true},
      {"127.0.0.1", true},
      {"127.0.0.2", true},
      {"127.255.255.254", true},
      {"::1", true},
      {"[::1]", true},
      {"::ffff:127.0.0.1", true},
      {"[::FFFF:127.9.9.9]", true},
      {"127.0.0.1.evil.example", false},
      {"localhost.evil.example", false},
      {"evil.localhost.example", false},
      {"localhost..", false},
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"0.0.0.0", false},
      {"::", false},
      {"::2", false},
      {"::ffff:10.0.0.1", false},
      {"::127.0.0.1", false},  // IPv4-compatible, not mapped
      {"127.1", false},
      {"", false},
      {"[", false},
  };
  // EXPECT lets the loop go on after a mismatch, and the printed host tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

// "::1:80" must not be split at its last colon: whole, it is a valid IPv6 address whose final
// groups are 1 and 80.
TEST(IsLoopbackAddress, Table) {
  const struct {
    const char* address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:54321", true},
      {"127.0.0.2:1", true},
      {"[::1]:80", true},
      {"[::ffff:127.0.0.1]:80", true},
      {"127.0.0.1", true},
      {"::1", true},
      {"127.0.0.1.evil.example:80", false},
      {"127.0.0.10.evil.example:80", false},
      {"10.0.0.1:80", false},
      {"[::2]:80", false},
      {"::1:80", false},  // a bare IPv6 address, not ::1 with a port
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackAddress(c.address), c.loopback) << c.address;
}

}  // namespace
}  // namespace corvex::net
