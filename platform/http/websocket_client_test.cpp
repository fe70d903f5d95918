/*
 * Tests how a dial fails, using the local machine alone. One test holds a dial open against a
 * listener that never answers and ends it through the context; the other covers URLs that are
 * refused and a port that takes no connection.
 */
#include "platform/http/websocket_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/net/tcp.h"
#include "platform/sync/context.h"

namespace corvex::http {
namespace {

using namespace std::chrono_literals;

// A server that takes the connection and never answers the handshake: the dial can only
// end by its context.
TEST(DialWebSocket, ASilentServerHoldsTheDialUntilTheContextEnds) {
  // Port 0 lets the system choose a free port, which is read back for the URL.
  auto l = net::TcpListener::Listen({"127.0.0.1", 0});
  ASSERT_TRUE(l) << l.error().message();
  const std::string url = "ws://127.0.0.1:" + std::to_string((*l)->addr().port) + "/ws";
  // Keeps the accepted connection open; if it were dropped, the dial would end by the peer's close
  // and not by its context.
  std::unique_ptr<net::TcpConn> held;
  std::jthread acceptor([&] {
    if (auto c = (*l)->Accept()) held = std::move(*c);
  });

  SCOPED_TRACE("step 1: a cancel");
  auto [ctx, cancel] = sync::WithCancel(sync::Context());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto s = DialWebSocket(url, "http://localhost", ctx);
  ASSERT_FALSE(s) << "no handshake was answered";
  EXPECT_TRUE(s.error().Is(sync::kErrCanceled)) << s.error().message();
  // A wide bound that leaves room for a slow machine, far above the 100 ms before the cancel.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  // Joined here so that the first acceptor is finished with `held` before the second one assigns
  // it.
  acceptor.join();

  SCOPED_TRACE("step 2: a deadline");
  std::jthread second([&] {
    if (auto c = (*l)->Accept()) held = std::move(*c);
  });
  auto [timed, release] = sync::WithTimeout(sync::Context(), 200ms);
  auto late = DialWebSocket(url, "http://localhost", timed);
  ASSERT_FALSE(late);
  // The kind of error matters too: a passed deadline must be told apart from a cancel.
  EXPECT_TRUE(late.error().Is(sync::kErrDeadlineExceeded)) << late.error().message();
  release();
  (*l)->Close();
}

TEST(DialWebSocket, RefusesWhatIsNoWebSocketUrl) {
  // ParseUrl accepts http, so this refusal is the dial's own scheme check; the user information
  // below is refused by ParseUrl.
  EXPECT_FALSE(DialWebSocket("http://127.0.0.1:1/", "http://localhost"));
  EXPECT_FALSE(DialWebSocket("ws://user@127.0.0.1:1/", "http://localhost"));
  auto refused = DialWebSocket("ws://127.0.0.1:1/ws", "http://localhost");
  ASSERT_FALSE(refused);
  // The port in the text shows that the failure came from connecting, as a failed lookup names the
  // host alone.
  EXPECT_NE(refused.error().message().find("websocket: dial 127.0.0.1:1"), std::string::npos)
      << refused.error().message();
}

}  // namespace
}  // namespace corvex::http
