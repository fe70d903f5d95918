// Gateway discovery and port choice against a NAT-PMP gateway of the test's own on
// 127.0.0.1:5351.
#include "chain/p2p/nat/nat.h"

#include <gtest/gtest.h>

#include "chain/p2p/nat/upnp.h"

#include "chain/p2p/netutil/gateway_responder_test_util.h"
#include "chain/p2p/netutil/upnp.h"
#include "platform/nat/fake_natpmp_test_util.h"

namespace corvex::p2p::nat {
namespace {

using namespace std::chrono_literals;

// Samples the draw instead of proving it: both ends are inclusive, and 65535 would already fail.
TEST(NatRandomPort, StaysInRange) {
  for (int i = 0; i < 2000; ++i) {
    int p = randomPort();
    ASSERT_GE(p, 10000);
    ASSERT_LE(p, 65534);
  }
}

// Runs the parser on a gateway's answer directly, with no gateway. The last row checks that an
// error from the gateway comes through with its own text and is not turned into
// ErrNoExternalAddress.
TEST(NatExternalAddress, AnAnswerThatIsNoIPIsErrNoExternalAddress) {
  const Error refused("Error 500 for GetExternalIPAddress");
  struct Case {
    const char* name;
    Expected<std::string> answer;
    std::vector<uint8_t> want;  // empty: an error
    const Error* error;
  } cases[] = {
      {"IPv4", std::string("198.51.100.4"), netutil::ParseIP("198.51.100.4"), nullptr},
      {"IPv6", std::string("2001:db8::1"), netutil::ParseIP("2001:db8::1"), nullptr},
      {"no IP", std::string("not an address"), {}, &ErrNoExternalAddress},
      {"empty", std::string(""), {}, &ErrNoExternalAddress},
      {"the gateway's error", Fail(refused), {}, &refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ip = ExternalAddressOf(c.answer);
    // A null error pointer marks the rows that must parse; their size check covers the IPv4 row
    // too, whose four bytes have to arrive in the 16-byte mapped form.
    if (c.error == nullptr) {
      ASSERT_TRUE(ip) << ip.error().message();
      EXPECT_EQ(*ip, c.want);
      EXPECT_EQ(ip->size(), 16u);
    } else {
      ASSERT_FALSE(ip);
      EXPECT_EQ(ip.error().message(), c.error->message());
    }
  }
}

// Walks one gateway object through grant, renewal, refusal and delete. The steps depend on each
// other: the port stored by the first grant and the running count of requests carry over to the
// later checks.
TEST(NatPmpGateway, MapsARandomPortThenRenewsTheSameOne) {
  corvex::nat::FakeNatPmp gw;
  // The fake sits on a fixed port, so a second test process on the same machine cannot have it as
  // well; that is a reason to skip, not to fail.
  if (!gw.bound()) GTEST_SKIP() << "127.0.0.1:5351 is taken by another test";
  DiscoverOptions o;
  o.natpmpGateway = "127.0.0.1";
  // With UPnP off, NAT-PMP is the one search in the race, so the type checked below cannot depend
  // on who answers first.
  o.upnp = false;
  o.timeout = 30s;
  auto n = DiscoverGateway(o);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ((*n)->Type(), "NAT-PMP");
  EXPECT_EQ(*(*n)->GetDeviceAddress(), netutil::ParseIP("127.0.0.1"));
  EXPECT_EQ(*(*n)->GetExternalAddress(), netutil::ParseIP("203.0.113.7"));
  auto internal = (*n)->GetInternalAddress();
  ASSERT_TRUE(internal) << internal.error().message();
  // The gateway is on loopback, so the interface whose network holds it is loopback itself and the
  // internal address equals the gateway's.
  EXPECT_EQ(*internal, netutil::ParseIP("127.0.0.1"));

  auto first = (*n)->AddPortMapping("tcp", 7001, "tcp", 60s);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_GE(*first, 10000);
  EXPECT_LE(*first, 65534);
  // The extra 900 ms shows the rounding: the lifetime is cut to whole seconds, so 60.9 s must
  // reach the gateway as 60, as the loop below checks for both requests.
  auto again = (*n)->AddPortMapping("tcp", 7001, "tcp", 60s + 900ms);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *first) << "a renewal asks for the same port";
  auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.op, 2) << "TCP";
    EXPECT_EQ(r.internal, 7001);
    EXPECT_EQ(r.external, *first);
    EXPECT_EQ(r.lifetime, 60u) << "whole seconds";
  }

  SCOPED_TRACE("refused: the stored port, then three random ones");
  // From here on the fake refuses, while the gateway object still remembers the port of the first
  // grant.
  gw.result = 2;
  auto refused = (*n)->AddPortMapping("tcp", 7001, "tcp", 60s);
  ASSERT_FALSE(refused);
  reqs = gw.requests();
  // 2 requests from before, 1 for the stored port and 3 for random ones make 6.
  ASSERT_EQ(reqs.size(), 6u);
  // Index 2 is the first request of the refused call, so the stored port was tried ahead of the
  // random ones.
  EXPECT_EQ(reqs[2].external, *first);

  SCOPED_TRACE("forgotten port");
  gw.result = 0;
  ASSERT_TRUE((*n)->DeletePortMapping("tcp", 7001));
  EXPECT_EQ(gw.requests().size(), 6u) << "deleting sends nothing";
}

// Both kinds of search have to run dry: NAT-PMP after 500 ms without an answer, UPnP after
// gathering nothing for 1 s. The race then ends because no search is pending, long before the 30 s
// timeout.
TEST(NatDiscover, NoGatewayIsErrNoNATFound) {
  DiscoverOptions o;
  o.natpmpGateway = "127.0.0.2";  // nothing answers NAT-PMP there
  o.natpmpWait = 500ms;
  o.timeout = 30s;
  netutil::SsdpResponder silent({});
  o.ssdp = silent.addr();
  o.upnpWait = 1s;
  auto n = DiscoverGateway(o);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrNoNATFound)) << n.error().message();
}

// Wraps action responses in the SOAP envelope; several may be put side by side in one body.
std::string Envelope(const std::string& inner) {
  return "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>" + inner +
         "</s:Body></s:Envelope>";
}

// Covers the UPnP path from the SSDP answer through the device description and the service check
// to the SOAP calls, with both servers run by the test. Replacing the /ip route midway changes how
// the same gateway object is answered.
TEST(NatUpnpGateway, FoundBySsdpAndMapsThroughItsService) {
  netutil::HttpResponder http;
  // The PPP service does not qualify (NAT off); the IP service after it does.
  http.Route("/desc.xml",
             {200,
              "<root><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1"
              "</deviceType><deviceList><device><deviceType>urn:schemas-upnp-org:device:"
              "WANDevice:1</deviceType><deviceList><device><deviceType>urn:schemas-upnp-org:"
              "device:WANConnectionDevice:1</deviceType><serviceList>"
              "<service><serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1"
              "</serviceType><controlURL>/ppp</controlURL></service>"
              "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1"
              "</serviceType><controlURL>/ip</controlURL></service>"
              "</serviceList></device></deviceList></device></deviceList></device></root>"});
  http.Route("/ppp", {200, Envelope("<u:GetNATRSIPStatusResponse><NewRSIPAvailable>0"
                                    "</NewRSIPAvailable><NewNATEnabled>0</NewNATEnabled>"
                                    "</u:GetNATRSIPStatusResponse>")});
  // The route is chosen by path, not by SOAP action, so this one body answers the status check and
  // the address query, and its status 200 also grants the mappings further down.
  http.Route("/ip", {200, Envelope("<u:GetNATRSIPStatusResponse><NewNATEnabled>1</NewNATEnabled>"
                                   "</u:GetNATRSIPStatusResponse>"
                                   "<u:GetExternalIPAddressResponse><NewExternalIPAddress>"
                                   "198.51.100.4</NewExternalIPAddress>"
                                   "</u:GetExternalIPAddressResponse>")});
  netutil::SsdpResponder ssdp(
      {"HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:"
       "InternetGatewayDevice:1\r\nLOCATION: " +
       http.Url("/desc.xml") + "\r\n\r\n"});
  DiscoverOptions o;
  // Nothing answers NAT-PMP at this address, which leaves the race to the UPnP searches.
  o.natpmpGateway = "127.0.0.2";
  o.natpmpWait = 500ms;
  o.ssdp = ssdp.addr();
  o.upnpWait = 2s;
  o.timeout = 30s;
  auto n = DiscoverGateway(o);
  ASSERT_TRUE(n) << n.error().message();
  // Several UPnP searches get the same SSDP answer and race each other, so either label may come
  // back.
  EXPECT_TRUE((*n)->Type() == "UPNP (IG1-IP1)" || (*n)->Type() == "UPNP (IG2-IP1)") << (*n)->Type();
  EXPECT_EQ(*(*n)->GetDeviceAddress(), netutil::ParseIP("127.0.0.1"));
  EXPECT_EQ(*(*n)->GetExternalAddress(), netutil::ParseIP("198.51.100.4"));

  // An unknown protocol is turned down with an error of its own, and the request counts below show
  // that it left no mapping request behind.
  auto bad = (*n)->AddPortMapping("sctp", 7001, "tcp", 60s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid protocol: sctp");

  auto mappingsSoFar = [&] {
    std::vector<std::string> out;
    for (const auto& r : http.requests()) {
      // Matches the end of the action name in the request together with its closing quote, so
      // other actions, and longer names that start alike, are not counted.
      if (r.find("#AddPortMapping\"") != std::string::npos) out.push_back(r);
    }
    return out;
  };
  auto port = (*n)->AddPortMapping("tcp", 7001, "tcp", 60s);
  ASSERT_TRUE(port) << port.error().message();
  auto again = (*n)->AddPortMapping("tcp", 7001, "tcp", 60s);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *port);
  auto adds = mappingsSoFar();
  ASSERT_EQ(adds.size(), 2u);
  for (const auto& r : adds) {
    // The request must go to the IP service, since the PPP service listed before it reports NAT as
    // off.
    EXPECT_NE(r.find("POST /ip "), std::string::npos);
    // One search for the whole run of elements checks their order as well as their values.
    EXPECT_NE(r.find("<NewExternalPort>" + std::to_string(*port) +
                     "</NewExternalPort>"
                     "<NewProtocol>TCP</NewProtocol><NewInternalPort>7001</NewInternalPort>"
                     "<NewInternalClient>127.0.0.1</NewInternalClient><NewEnabled>1</NewEnabled>"
                     "<NewPortMappingDescription>tcp</NewPortMappingDescription>"
                     "<NewLeaseDuration>60</NewLeaseDuration>"),
              std::string::npos)
        << r;
  }

  SCOPED_TRACE("refusals: the stored port, then three random ones");
  // Replaces the route: every call to the service now fails with status 500.
  http.Route("/ip", {500, ""});
  auto refused = (*n)->AddPortMapping("tcp", 7001, "tcp", 60s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Error 500 for AddPortMapping");
  // 2 granted requests, then 1 for the stored port and 3 random ones: 6.
  EXPECT_EQ(mappingsSoFar().size(), 6u);

  SCOPED_TRACE("delete");
  // Other searches may still be talking to the responder: count by action.
  auto deletes = [&] {
    std::vector<std::string> out;
    for (const auto& r : http.requests()) {
      if (r.find("#DeletePortMapping\"") != std::string::npos) out.push_back(r);
    }
    return out;
  };
  // The service accepts again; an empty body with status 200 is enough for the delete to succeed.
  http.Route("/ip", {200, ""});
  ASSERT_TRUE((*n)->DeletePortMapping("TCP", 7001));
  ASSERT_EQ(deletes().size(), 1u);
  // The refusals did not drop the stored port, so the delete still names the port of the first
  // grant.
  EXPECT_NE(deletes()[0].find("<NewExternalPort>" + std::to_string(*port) + "</NewExternalPort>"),
            std::string::npos);
  // The first delete removed the entry, so this one succeeds without a request.
  ASSERT_TRUE((*n)->DeletePortMapping("TCP", 7001));
  EXPECT_EQ(deletes().size(), 1u) << "nothing stored, nothing sent";
}

TEST(NatUpnpSearch, ADeviceThatAnswersAgainIsReadOnce) {
  netutil::HttpResponder http;
  // NAT is off on its one service: nothing qualifies, and every answer is looked at.
  http.Route("/desc.xml", {200, netutil::Description(netutil::kIpService)});
  http.Route("/ctl/IPConn", {200, Envelope("<u:GetNATRSIPStatusResponse><NewNATEnabled>0"
                                           "</NewNATEnabled></u:GetNATRSIPStatusResponse>")});
  const std::string answer = "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:"
                             "WANConnectionDevice:1\r\nLocation: " +
                             http.Url("/desc.xml") + "\r\n\r\n";
  netutil::SsdpResponder ssdp({answer, answer, answer});
  // Calls the search directly, without the race, so that the requests counted below come from one
  // search alone.
  auto n = SearchIGD(ssdp.addr(), "urn:schemas-upnp-org:device:WANConnectionDevice:1", false,
                     IGD1Services(), 1s);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrNoNATFound)) << n.error().message();
  size_t fetches = 0, checks = 0;
  for (const auto& r : http.requests()) {
    // Finding the text at position 0 means the request starts with it; the comparison adds 1 or 0
    // to the count.
    fetches += r.rfind("GET /desc.xml ", 0) == 0;
    checks += r.find("#GetNATRSIPStatus\"") != std::string::npos;
  }
  EXPECT_EQ(fetches, 1u);
  EXPECT_EQ(checks, 1u);
}

}  // namespace
}  // namespace corvex::p2p::nat
