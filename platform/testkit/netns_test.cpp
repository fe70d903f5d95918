// The namespace helpers that whole-program tests stand on: members of one network reach
// each other, a port taken in one namespace is free in the next, and the calling thread
// comes back to its own namespace.
#include "platform/testkit/netns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/testkit/testkit.h"

namespace corvex::testkit {
namespace {

// A TCP listener bound in the calling thread's namespace; -1 when the bind failed.
int Listen(const std::string& ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool Connects(const std::string& ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

std::string ThreadNamespace() {
  char buf[64] = {};
  ssize_t n = readlink("/proc/thread-self/ns/net", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, n) : "";
}

TEST(Netns, MembersOfOneNetworkReachEachOtherOnTheSamePort) {
  if (auto why = NetnsUnavailable()) GTEST_SKIP() << *why;
  Lan lan;
  NetNamespace a, b;
  std::string ip_a = lan.Attach(a), ip_b = lan.Attach(b);
  EXPECT_EQ(ip_a, "10.77.0.1");
  EXPECT_EQ(ip_b, "10.77.0.2");
  const std::string home = ThreadNamespace();

  int la, lb, lo;
  {
    InNamespace in(a);
    EXPECT_NE(ThreadNamespace(), home);
    la = Listen("0.0.0.0", 7001);
    lo = Listen("127.0.0.1", 7002);
  }
  {
    InNamespace in(b);
    lb = Listen("0.0.0.0", 7001);  // the same port, free in a namespace of its own
    EXPECT_TRUE(Connects(ip_a, 7001)) << "b reaches a across the network";
    EXPECT_FALSE(Connects("127.0.0.1", 7002)) << "a's loopback is a's alone";
  }
  EXPECT_EQ(ThreadNamespace(), home) << "the thread is back in its own namespace";
  ASSERT_GE(la, 0);
  ASSERT_GE(lb, 0);
  ASSERT_GE(lo, 0);
  {
    InNamespace in(a);
    EXPECT_TRUE(Connects(ip_b, 7001)) << "a reaches b";
    EXPECT_TRUE(Connects("127.0.0.1", 7002)) << "a reaches its own loopback";
  }
  close(la);
  close(lb);
  close(lo);
}

TEST(Netns, CommandsRunInsideTheNamespace) {
  if (auto why = NetnsUnavailable()) GTEST_SKIP() << *why;
  Lan lan;
  NetNamespace a;
  std::string ip = lan.Attach(a);
  auto r = testkit::Run(a.Command({"ip", "-4", "-o", "addr", "show", "dev", "eth0"}), "", true);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find(ip + "/16"), std::string::npos) << r.output;
  auto [code, out] = a.Ip({"route", "show", "default"});
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("dev eth0"), std::string::npos) << out;
}

}  // namespace
}  // namespace corvex::testkit
