/*
 * Checks URL parsing and the loopback test with tables of literal cases, without any network use.
 * The parsing tests cover both settings of drop_user_info, and each failure message carries the
 * input so that the row can be found.
 */
#include "platform/http/url.h"

#include <gtest/gtest.h>

namespace corvex::http {
namespace {

// Compares every parsed part and the rebuilt Host header. The rows with ports 443 and 80 written
// out show the difference between two of them: authority keeps "h:443", while host_header is "h".
TEST(ParseUrl, SplitsWhatAClientNeeds) {
  struct Case {
    std::string url, scheme, host, port, target, authority, host_header;
  } cases[] = {
      {"ws://127.0.0.1:8080/ws", "ws", "127.0.0.1", "8080", "/ws", "127.0.0.1:8080",
       "127.0.0.1:8080"},
      {"WSS://node.example/rpc/ws?x=1#frag", "wss", "node.example", "443", "/rpc/ws?x=1",
       "node.example", "node.example"},
      {"http://[::1]:17888", "http", "::1", "17888", "/", "[::1]:17888", "[::1]:17888"},
      {"http://[fe80::1]/desc.xml", "http", "fe80::1", "80", "/desc.xml", "[fe80::1]", "[fe80::1]"},
      {"https://h?q", "https", "h", "443", "/?q", "h", "h"},
      {"https://h:443/", "https", "h", "443", "/", "h:443", "h"},
      {"http://gw:80", "http", "gw", "80", "/", "gw:80", "gw"},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.url);
    // ASSERT rather than EXPECT, since the lines below read through u, which holds no Url after a
    // failure.
    ASSERT_TRUE(u) << c.url << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
    EXPECT_EQ(u->authority, c.authority) << c.url;
    EXPECT_EQ(u->HostHeader(), c.host_header) << c.url;
  }
  // Each entry meets a different refusal, in this order: no scheme, unsupported scheme, user
  // information, no host, a letter in the port, an unclosed bracket, and a six-digit port.
  for (const char* bad : {"127.0.0.1:80/ws", "ftp://h/", "ws://user@h/ws", "ws://:80/ws",
                          "ws://h:8o/ws", "ws://[::1/ws", "ws://h:123456/"}) {
    EXPECT_FALSE(ParseUrl(bad)) << bad;
  }
}

TEST(ParseUrl, UserInformationDroppedOnRequest) {
  const struct {
    const char* url;
    const char* host;  // empty: refused
    const char* authority;
  } cases[] = {
      {"http://x@localhost:7935/ui/", "localhost", "localhost:7935"},
      {"http://a:b@127.0.0.1/", "127.0.0.1", "127.0.0.1"},
      {"http://localhost@evil.example/", "evil.example", "evil.example"},
      {"http://a@b@[::1]:1/", "::1", "[::1]:1"},
      {"http://x@/", "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.url, {.drop_user_info = true});
    if (*c.host == 0) {
      EXPECT_FALSE(u) << c.url;
      continue;
    }
    ASSERT_TRUE(u) << c.url << ": " << u.error().message();
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->authority, c.authority) << c.url;
    // Every row has an '@', so the same text must fail under the default options; this shows that
    // the option alone made it pass.
    EXPECT_FALSE(ParseUrl(c.url)) << c.url << ": refused without the option";
  }
}

TEST(IsLoopbackOrigin, Table) {
  const struct {
    const char* origin;
    bool loopback;
  } cases[] = {
      {"http://localhost", true},
      {"https://LOCALHOST:8443", true},
      {"http://localhost.:3000", true},
      {"http://127.0.0.1:1", true},
      {"http://127.0.0.2", true},
      {"http://127.255.0.9/page?x", true},
      {"http://[::1]:80", true},
      {"http://[::ffff:127.0.0.1]", true},
      {"http://128.0.0.1", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://localhost.evil.example", false},
      {"http://evil.example/?localhost", false},
      {"http://user@localhost", false},
      {"http://localhost@evil.example", false},
      {"ws://localhost", false},
      {"file://localhost/x", false},
      {"null", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackOrigin(c.origin), c.loopback) << c.origin;
}

}  // namespace
}  // namespace corvex::http
