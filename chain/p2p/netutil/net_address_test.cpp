/*
 * Checks NetAddress by feeding it endpoint texts and raw IP bytes and comparing the text, range
 * flags, reachability and wire bytes that come out. Text cases go through Parse, which yields the
 * 16-byte mapped form for IPv4, while cases built from four bytes or a socket endpoint keep the
 * short form, so the two can be held against each other. The dial case needs a working loopback
 * interface, and one parse case needs the resolver to know localhost.
 */
#include "chain/p2p/netutil/net_address.h"

#include <gtest/gtest.h>

#include "platform/net/tcp.h"
#include "platform/testkit/testkit.h"

namespace corvex::p2p::netutil {
namespace {

// A parse failure is recorded without stopping the test, and an empty address is returned so that
// callers may dereference the result at once.
std::shared_ptr<NetAddress> Parse(const std::string& s) {
  auto na = NewNetAddressString(s);
  EXPECT_TRUE(na) << s << ": " << na.error().message();
  return na ? *na : std::make_shared<NetAddress>();
}

TEST(NetAddress, TextFormsAndEquality) {
  auto parsed = Parse("1.2.3.4:7001");
  EXPECT_EQ(parsed->IP.size(), 16u) << "text gives the mapped form";
  const uint8_t four[] = {1, 2, 3, 4};
  auto from_socket = NewNetAddressIPPort(four, 7001);
  EXPECT_EQ(from_socket->String(), "1.2.3.4:7001");
  EXPECT_EQ(parsed->String(), "1.2.3.4:7001");
  // The any holds a shared_ptr here, while the next line passes the object itself; both must
  // compare by text, across a 16-byte and a 4-byte IP.
  EXPECT_TRUE(parsed->Equals(std::any(from_socket)));
  EXPECT_TRUE(from_socket->Equals(*parsed));
  EXPECT_FALSE(parsed->Equals(std::any(std::string("1.2.3.4:7001")))) << "not a NetAddress";

  const struct {
    const char* in;
    const char* out;
  } texts[] = {
      {"[fe80::1]:7001", "[fe80::1]:7001"},
      {"[2001:0db8:0:0:1:0:0:1]:1", "[2001:db8::1:0:0:1]:1"},
      {"[::ffff:10.0.0.1]:5", "10.0.0.1:5"},
      {"[::]:80", "[::]:80"},
      {":7001", "<nil>:7001"},
  };
  for (const auto& c : texts) EXPECT_EQ(Parse(c.in)->String(), c.out) << c.in;
  EXPECT_EQ(Parse(Parse("[fe80::1]:7001")->String())->String(), "[fe80::1]:7001");

  // Port changes in place and shows at once.
  parsed->Port = 30001;
  EXPECT_EQ(parsed->String(), "1.2.3.4:30001");
  EXPECT_FALSE(parsed->Equals(*from_socket));
  // The texts first differ at the port's leading digit, and '3' sorts before '7', so port 30001
  // comes before 7001 although it is the larger number.
  EXPECT_TRUE(parsed->Less(*from_socket)) << "byte-wise: \"1.2.3.4:3\" before \"1.2.3.4:7\"";

  // An enforced port of 7001 replaces the socket's 5555; the -1 below is negative and leaves 5555
  // in place.
  auto sock = NewNetAddressWithEnforcedPort(net::Endpoint{"10.1.2.3", 5555}, 7001);
  EXPECT_EQ(sock->IP.size(), 4u);
  EXPECT_EQ(sock->String(), "10.1.2.3:7001");
  EXPECT_EQ(NewNetAddressWithEnforcedPort(net::Endpoint{"::1", 5555}, -1)->String(), "[::1]:5555");
}

TEST(NetAddress, ParseErrors) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"1.2.3.4", "address 1.2.3.4: missing port in address"},
      {"1.2.3.4:70000", "strconv.ParseUint: parsing \"70000\": value out of range"},
      {"1.2.3.4:x1", "strconv.ParseUint: parsing \"x1\": invalid syntax"},
      {"fe80::1:7001", "address fe80::1:7001: too many colons in address"},
      {"[fe80::1:7001", "address [fe80::1:7001: missing ']' in address"},
  };
  for (const auto& c : cases) {
    auto na = NewNetAddressString(c.in);
    ASSERT_FALSE(na) << c.in;
    EXPECT_EQ(na.error().message(), c.want);
  }
  // One bad entry fails the whole list: the valid first and third addresses are not returned, and
  // the message names the second.
  auto all = NewNetAddressStrings({"1.2.3.4:1", "5.6.7.8", "9.9.9.9:2"});
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(),
            "Error in address 5.6.7.8: address 5.6.7.8: missing port in address");
  auto good = NewNetAddressStrings({"1.2.3.4:1", "[::1]:2"});
  ASSERT_TRUE(good);
  EXPECT_EQ(good->size(), 2u);
  // A name is resolved, its first address taken.
  auto local = Parse("localhost:7001");
  // Either loopback address passes, because the order of the resolver's answers depends on the
  // machine.
  EXPECT_TRUE(local->String() == "127.0.0.1:7001" || local->String() == "[::1]:7001")
      << local->String();
}

TEST(NetAddress, RangesAndRoutability) {
  const struct {
    const char* ip;
    bool valid, routable;
  } cases[] = {
      {"0.0.0.0", false, false},         {"::", false, false},
      {"255.255.255.255", false, false}, {"2001:db8::1", false, false},
      {"192.168.1.10", true, false},     {"10.1.2.3", true, false},
      {"172.31.0.1", true, false},       {"169.254.1.1", true, false},
      {"127.0.0.1", true, false},        {"0.1.2.3", true, false},
      {"fe80::1", true, false},          {"fd00::1", true, false},
      {"2001:10::1", true, false},       {"::1", true, false},
      {"8.8.8.8", true, true},           {"2002::1", true, true},
      {"172.32.0.1", true, true},        {"2001::1", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    // A colon marks an IPv6 literal, which needs brackets before a port can follow it.
    std::string text = std::string(c.ip).find(':') != std::string::npos
                           ? "[" + std::string(c.ip) + "]:1"
                           : std::string(c.ip) + ":1";
    auto na = Parse(text);
    EXPECT_EQ(na->Valid(), c.valid);
    EXPECT_EQ(na->Routable(), c.routable);
  }
  EXPECT_FALSE(NetAddress().Valid()) << "no IP";
  // An IPv4-mapped address lies in no IPv6 range.
  EXPECT_FALSE(Parse("1.2.3.4:1")->RFC6145());
  // Here ffff fills bytes 8 and 9, with zeros in bytes 10 and 11; the IPv4-mapped form has ffff in
  // bytes 10 and 11 instead, which is why the line above expects false.
  EXPECT_TRUE(Parse("[::ffff:0:1.2.3.4]:1")->RFC6145());
  EXPECT_TRUE(Parse("[64:ff9b::1.2.3.4]:1")->RFC6052());
  EXPECT_TRUE(Parse("10.0.0.1:1")->RFC1918());
  EXPECT_TRUE(Parse("[2001::5]:1")->RFC4380());
}

TEST(NetAddress, Reachability) {
  const struct {
    const char *from, *to;
    Reachability want;
  } cases[] = {
      {"8.8.8.8:1", "1.1.1.1:1", IPv4},
      {"8.8.8.8:1", "[2001:4860::1]:1", Default},
      {"[2001:4860::1]:1", "[2002::1]:1", IPv6Weak},
      {"[2001:4860::1]:1", "[2a00::1]:1", IPv6Strong},
      {"[2001:4860::1]:1", "8.8.8.8:1", IPv4},
      {"[2001:4860::1]:1", "10.0.0.1:1", Default},
      {"[2001::1]:1", "[2001::2]:1", Teredo},
      {"[2001::1]:1", "[2a00::1]:1", IPv6Weak},
      {"10.0.0.1:1", "8.8.8.8:1", Unreachable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.from)->ReachabilityTo(*Parse(c.to)), c.want) << c.from << " -> " << c.to;
  }
}

TEST(NetAddress, WireFormAndDial) {
  const uint8_t four[] = {1, 2, 3, 4};
  auto na = NewNetAddressIPPort(four, 7001);
  auto b = rlp::EncodeToBytes(*na);
  ASSERT_TRUE(b);
  // c8 opens a list of 8 payload bytes, 84 a string of 4 bytes, and 82 the two bytes 1b59, which
  // is 7001.
  EXPECT_EQ(corvex::testkit::BytesToHex(*b), "c88401020304821b59") << "the IP exactly as held";
  NetAddress back;
  ASSERT_TRUE(rlp::DecodeBytes(*b, &back));
  EXPECT_TRUE(back.Equals(*Parse("1.2.3.4:7001")));
  auto b16 = rlp::EncodeToBytes(*Parse("1.2.3.4:7001"));
  // One byte of list header, 1 + 16 for the IP and 1 + 2 for the port.
  EXPECT_EQ(b16->size(), 1u + 17u + 3u) << "a mapped IP travels in 16 bytes";

  // Port 0 lets the system pick a free port, which is read back for the dial. The connection
  // completes in the listen backlog, so one thread can dial first and accept afterwards.
  auto l = net::TcpListener::Listen(net::Endpoint{"127.0.0.1", 0});
  ASSERT_TRUE(l);
  auto target = Parse("127.0.0.1:" + std::to_string((*l)->addr().port));
  auto c = target->DialTimeout(std::chrono::seconds(30));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE((*l)->Accept());
}

}  // namespace
}  // namespace corvex::p2p::netutil
