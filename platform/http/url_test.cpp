#include "platform/http/url.h"

#include <gtest/gtest.h>

namespace corvex::http {
namespace {

TEST(ParseUrl, SplitsWhatAClientNeeds) {
  struct Case {
    std::string url, scheme, host, port, target;
  } cases[] = {
      {"ws://127.0.0.1:8080/ws", "ws", "127.0.0.1", "8080", "/ws"},
      {"WSS://node.example/rpc/ws?x=1#frag", "wss", "node.example", "443", "/rpc/ws?x=1"},
      {"http://[::1]:17888", "http", "::1", "17888", "/"},
      {"https://h?q", "https", "h", "443", "/?q"},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
  for (const char* bad : {"127.0.0.1:80/ws", "ftp://h/", "ws://user@h/ws", "ws://:80/ws",
                          "ws://h:8o/ws", "ws://[::1/ws", "ws://h:123456/"}) {
    EXPECT_FALSE(ParseUrl(bad)) << bad;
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
