/*
 * Runs real sockets over loopback: first a bound pair through truncation, deadline and close, then
 * a connected sender on IPv4 and IPv6. Ports are picked by the system, and receives that should
 * succeed carry a generous deadline, so a lost datagram fails the test instead of hanging it.
 */
#include "platform/net/udp.h"

#include <gtest/gtest.h>

#include "platform/net/errors.h"
#include "platform/sync/task_group.h"

namespace corvex::net {
namespace {

TEST(UdpSocket, ExchangesDatagramsAndHonoursDeadlineAndClose) {
  auto a = UdpSocket::Bind({"127.0.0.1", 0});
  auto b = UdpSocket::Bind({"127.0.0.1", 0});
  ASSERT_TRUE(a && b);
  ASSERT_NE((*a)->addr().port, 0);
  const uint8_t msg[] = {1, 2, 3, 4, 5};
  ASSERT_TRUE((*a)->SendTo((*b)->addr(), msg));
  // Smaller than the 5 bytes sent, to force the cut.
  uint8_t small[3];
  (*b)->SetReadDeadline(Clock::now() + std::chrono::seconds(10));
  auto got = (*b)->ReceiveFrom(small);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->first, 3u) << "a datagram is cut to the buffer";
  EXPECT_EQ(got->second, (*a)->addr());

  SCOPED_TRACE("deadline");
  (*b)->SetReadDeadline(Clock::now() + std::chrono::milliseconds(200));
  // The two bytes cut off above are discarded with their datagram, so nothing is queued and this
  // waits out the deadline.
  auto late = (*b)->ReceiveFrom(small);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(kErrTimeout)) << late.error().message();

  SCOPED_TRACE("close from another thread");
  (*b)->SetReadDeadline(std::nullopt);
  sync::TaskGroup tasks;
  // Starts as a different error, so the kErrClosed check cannot pass unless the task ran.
  Expected<std::pair<size_t, Endpoint>> blocked = Fail(Error("not run"));
  // Close may come before or during the receive; both orders must end in kErrClosed.
  EXPECT_TRUE(tasks.Go([&] { blocked = (*b)->ReceiveFrom(small); }));
  (*b)->Close();
  tasks.Wait();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Is(kErrClosed)) << blocked.error().message();
}

TEST(UdpSocket, ConnectedSocketSendsToItsDestinationOnly) {
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    auto rx = UdpSocket::Bind({ip, 0});
    // IPv4 comes first in the list, so its round is done before a machine without IPv6 skips.
    if (!rx && std::string(ip) == "::1") GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_TRUE(rx) << rx.error().message();
    auto tx = UdpSocket::Connect((*rx)->addr());
    ASSERT_TRUE(tx) << tx.error().message();
    EXPECT_EQ((*tx)->addr().ip, ip) << "bound to the family's loopback by the connect";
    const uint8_t msg[] = {'g', 'e', 'l', 'f'};
    ASSERT_TRUE((*tx)->Send(msg));
    uint8_t buf[16];
    (*rx)->SetReadDeadline(Clock::now() + std::chrono::seconds(30));
    auto got = (*rx)->ReceiveFrom(buf);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got->first), "gelf");
    EXPECT_EQ(got->second, (*tx)->addr());
    (*tx)->Close();
    EXPECT_TRUE((*tx)->Send(msg).error().Is(kErrClosed));
  }
  EXPECT_FALSE(UdpSocket::Connect({"not-an-ip", 1}));
}

}  // namespace
}  // namespace corvex::net
