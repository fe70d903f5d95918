// The UPnP client against a gateway of the test's own on 127.0.0.1: the SSDP search and
// SOAP requests byte for byte, the replies it takes and those it refuses.
#include "chain/p2p/netutil/upnp.h"

#include <gtest/gtest.h>

#include <thread>

#include "chain/p2p/netutil/gateway_responder_test_util.h"

namespace corvex::p2p::netutil {
namespace {

// The search that gateways in the field answer, byte for byte.
constexpr std::string_view kSsdpSearch =
    "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: ssdp:all\r\n"
    "MAN: \"ssdp:discover\"\r\nMX: 2\r\n\r\n";

// Sends three datagrams of which only the last may lead to a fetch. The first names a gateway but
// is dropped for its position, and the second lacks the gateway type.
TEST(UpnpDiscover, SkipsFirstDatagramAndReadsLowerCasedLocation) {
  HttpResponder http;
  http.Route("/first.xml", {200, Description(kIpService)});
  http.Route("/desc.xml", {200, Description(kIpService)});
  std::string base = http.Url("");
  std::string upper = "HTTP://" + base.substr(7) + "/Desc.XML";
  SsdpResponder ssdp({
      // Dropped unread although it is a gateway's answer.
      "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
      "LOCATION: " +
          http.Url("/first.xml") + "\r\n\r\n",
      // No gateway type: skipped.
      "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nLOCATION: " + http.Url("/first.xml") + "\r\n\r\n",
      "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
      "LoCaTiOn:   " +
          upper + "  \r\n\r\n",
  });

  auto nat = Discover(ssdp.addr());
  auto searches = ssdp.searches();
  ASSERT_FALSE(searches.empty()) << "no search arrived";
  EXPECT_EQ(searches[0].size(), 94u);
  EXPECT_EQ(searches[0], kSsdpSearch);
  auto requests = http.requests();
  // Both skipped datagrams point to /first.xml, which would serve a good description; a second
  // request, or one for that path, would show that one of them had been used.
  ASSERT_EQ(requests.size(), 1u) << "exactly one description fetch";
  EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")), "GET /desc.xml HTTP/1.1");

  auto local = LocalIPv4();
  // On a machine with no IPv4 address outside 127/8 the search still gets as far as the fetch and
  // then fails, so the request checks above hold either way and only the result differs.
  if (!local) {
    ASSERT_FALSE(nat);
    EXPECT_EQ(nat.error().message(), "cannot find local IP address");
    return;
  }
  ASSERT_TRUE(nat) << nat.error().message();
  // Discover returns the NAT interface, which lacks the getters compared below.
  auto* u = dynamic_cast<upnpNAT*>(nat->get());
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->serviceURL(), base + "/ctl/IPConn");
  EXPECT_EQ(u->urnDomain(), "schemas-upnp-org");
  EXPECT_EQ(u->ourIP(), *local);
}

// Separates a search that nobody answers, which must use up its whole wait, from answers whose
// description cannot be used, which must report the reason instead of the general discovery error.
TEST(UpnpDiscover, FailsWithoutAnswerAndOnDescriptionErrors) {
  {
    SCOPED_TRACE("no answer at all");
    SsdpResponder silent({});
    auto start = net::Clock::now();
    auto nat = Discover(silent.addr());
    ASSERT_FALSE(nat);
    EXPECT_EQ(nat.error().message(), "UPnP port discovery failed.");
    // Silence must last close to the full 3 seconds; the bound sits 100 ms below that.
    EXPECT_GE(net::Clock::now() - start, std::chrono::milliseconds(2900));
    // The last searches may still be on their way to the responder.
    auto until = net::Clock::now() + std::chrono::seconds(10);
    // Polls until three searches are in or 10 seconds have gone by, so that a slow delivery is not
    // counted as a missing pass. The check below then asks for exactly three.
    while (silent.searches().size() < 3 && net::Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(silent.searches().size(), 3u) << "one search per pass";
  }
  HttpResponder http;
  http.Route("/500.xml", {500, ""});
  http.Route("/nowan.xml",
             {200, "<r><device><deviceType>InternetGatewayDevice:1</deviceType></device></r>"});
  // The first target has no route and is expected to give 404, the second has a route that answers
  // 500, and the third is fetched and decoded but holds a gateway without child devices.
  for (auto [target, want] :
       {std::pair{"/missing.xml", "404"}, {"/500.xml", "500"}, {"/nowan.xml", "No WANDevice"}}) {
    SCOPED_TRACE(target);
    std::string answer =
        "HTTP/1.1 200 OK\r\nST: InternetGatewayDevice:1\r\nLocation: " + http.Url(target) +
        "\r\n\r\n";
    // The answer is sent twice because Discover drops the first datagram; a single copy would end
    // in the general discovery error.
    SsdpResponder ssdp({answer, answer});
    auto nat = Discover(ssdp.addr());
    ASSERT_FALSE(nat);
    EXPECT_EQ(nat.error().message(), want);
  }
}

// Runs decoded descriptions through ServiceURLOf without any network. Each failing case stops at a
// different stage of the walk from gateway to WAN device to connection device to service, or
// reaches the first stage with its type missing or malformed.
TEST(UpnpDescription, FindsTheIpConnectionServiceOrSaysWhatIsMissing) {
  // A PPP service sits beside or in place of the IP service, to show that it is passed over.
  const std::string ppp = Service("urn:schemas-upnp-org:service:WANPPPConnection:1", "/ppp");
  // Its own domain tells it apart from kIpService, so the fallback case proves both which service
  // was taken and that the domain came from that service.
  const std::string other = Service("urn:other-domain:service:WANIPConnection:1", "/wan");
  struct Case {
    const char* name;
    std::string xml;
    std::string url;
    std::string want;  // control URL, or the error
    std::string domain = "schemas-upnp-org";
  } cases[] = {
      {"service on the connection device", Description(ppp + kIpService),
       "http://10.0.0.1:5000/rootDesc.xml", "http://10.0.0.1:5000/ctl/IPConn"},
      {"service on the WAN device", Description(ppp, other), "http://10.0.0.1:5000/d.xml",
       "http://10.0.0.1:5000/wan", "other-domain"},
      {"description URL without a path", Description(kIpService), "http://10.0.0.1:5000",
       "http://10.0.0.1:5000/ctl/IPConn"},
      {"no IP connection service", Description(ppp), "http://h/", "No WANIPConnection"},
      {"no gateway", "<root><device><deviceType>x</deviceType></device></root>", "http://h/",
       "No InternetGatewayDevice"},
      {"no connection device",
       "<root><device><deviceType>InternetGatewayDevice:1</deviceType><deviceList><device>"
       "<deviceType>WANDevice:1</deviceType></device></deviceList></device></root>",
       "http://h/", "No WANConnectionDevice"},
      {"wrong types are read as empty",
       "<root><device><deviceType><b>InternetGatewayDevice:1</b></deviceType>"
       "<deviceList>text</deviceList></device></root>",
       "http://h/", "No InternetGatewayDevice"},
      {"no root device", "<root/>", "http://h/", "No InternetGatewayDevice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = ParseDescription(c.xml);
    // Decoding has to succeed even for the failing cases: a document without the expected devices
    // is still well formed, and the complaint must come from ServiceURLOf.
    ASSERT_TRUE(root) << root.error().message();
    auto svc = ServiceURLOf(*root, c.url);
    // The want field serves both outcomes: a value starting with "http" is a control URL, and
    // anything else is an error text.
    if (c.want.rfind("http", 0) == 0) {
      ASSERT_TRUE(svc) << svc.error().message();
      EXPECT_EQ(svc->controlURL, c.want);
      EXPECT_EQ(svc->urnDomain, c.domain);
    } else {
      ASSERT_FALSE(svc);
      EXPECT_EQ(svc.error().message(), c.want);
    }
  }
}

// Each document breaks one bound or the syntax, and the message shows which check refused it.
TEST(UpnpDescription, RefusesHostileDocuments) {
  std::string deep;
  // Makes 10000 elements, each inside the one before. That is far past the depth bound of 32 but
  // does not exceed the element bound of 10000, so the depth check has to be the one that fires.
  for (int i = 0; i < 5000; ++i) deep += "<device><deviceList>";
  for (int i = 0; i < 5000; ++i) deep += "</deviceList></device>";
  std::string wide = "<root><device>";
  // The opposite shape: 20000 siblings plus their two parents make 20002 elements at a depth of
  // only three, so only the element count can refuse it.
  for (int i = 0; i < 20000; ++i) wide += "<serviceList/>";
  wide += "</device></root>";
  struct Case {
    const char* name;
    std::string xml;
    std::string want;
  } cases[] = {
      {"deeply nested", deep, "XML nested too deeply"},
      {"too many elements", wide, "XML document too large"},
      {"not XML", "HTTP/1.1 200 OK", "XML syntax error"},
      {"unclosed", "<root><device>", "XML syntax error"},
      {"empty", "", "XML syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = ParseDescription(c.xml);
    ASSERT_FALSE(root);
    // Only the start of the message is compared, so detail added after it does not fail the test.
    EXPECT_EQ(root.error().message().substr(0, c.want.size()), c.want);
  }

  SCOPED_TRACE("a description over the size bound");
  HttpResponder http;
  // Spaces inside a root element are well-formed XML, so size is the only ground for refusal. The
  // tags add 13 characters to the 10 extra spaces, which puts the body 23 bytes over kMaxReply.
  http.Route("/huge.xml", {200, "<root>" + std::string(corvex::nat::upnp::kMaxReply + 10, ' ') + "</root>"});
  auto svc = GetServiceURL(http.Url("/huge.xml"));
  ASSERT_FALSE(svc);
  EXPECT_EQ(svc.error().message(), "http: gateway reply too large");
}

// Shared by the requests that Request builds; the line break after the envelope tag belongs to the
// expected bytes.
const std::string kEnvelopeStart =
    "<?xml version=\"1.0\" ?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n<s:Body>";

// Header order, spacing and capitals all count, since the result is compared with the received
// request as one string. The length must be the byte count of the body that follows.
std::string Headers(const std::string& host, const std::string& action, size_t length) {
  return "POST /ctl/IPConn HTTP/1.1\r\nHost: " + host +
         "\r\nContent-Type: text/xml ; charset=\"utf-8\"\r\n"
         "User-Agent: Darwin/10.0.0, UPnP/1.0, MiniUPnPc/1.3\r\n"
         "SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#" +
         action +
         "\"\r\nConnection: Close\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n"
         "Content-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

// The body is built first because its size goes into the Content-Length header. A line break
// follows the opening action tag, while the arguments and closing tags run on without one.
std::string Request(const std::string& host, const std::string& action, const std::string& args) {
  std::string body = kEnvelopeStart + "<u:" + action +
                     " xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\r\n" + args +
                     "</u:" + action + "></s:Body></s:Envelope>";
  return Headers(host, action, body.size()) + body;
}

// Calls the three actions in turn and then compares the recorded requests in the same order, so a
// changed order of calls needs the indexes below changed too.
TEST(UpnpSoap, SendsExactRequestsAndReadsReplies) {
  HttpResponder http;
  std::string host = http.Url("").substr(7);
  upnpNAT nat(http.Url("/ctl/IPConn"), "192.168.1.20", "schemas-upnp-org");

  // One route answers all three calls. The mapping calls succeed on this address reply because
  // they do not look for arguments in the body, and the response element's namespace "urn:x" is
  // accepted as well.
  http.Route("/ctl/IPConn", {200,
                             "<?xml version=\"1.0\"?><s:Envelope "
                             "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
                             "<u:GetExternalIPAddressResponse xmlns:u=\"urn:x\">"
                             "<NewExternalIPAddress>203.0.113.9</NewExternalIPAddress>"
                             "</u:GetExternalIPAddressResponse></s:Body></s:Envelope>"});
  auto ip = nat.GetExternalAddress();
  ASSERT_TRUE(ip) << ip.error().message();
  EXPECT_EQ(*ip, ParseIP("203.0.113.9"));
  // The dotted text comes back in the IPv4-mapped form, hence 16 bytes rather than 4.
  ASSERT_EQ(ip->size(), 16u);

  // Different external and internal ports make a swap visible, both in the returned 7650 and in
  // the request.
  auto port = nat.AddPortMapping("tcp", 7650, 7001, "corvex", 0);
  ASSERT_TRUE(port) << port.error().message();
  EXPECT_EQ(*port, 7650);
  ASSERT_TRUE(nat.DeletePortMapping("tcp", 7650, 7001));

  auto requests = http.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], Request(host, "GetExternalIPAddress", ""));
  EXPECT_EQ(requests[1],
            Request(host, "AddPortMapping",
                    "<NewRemoteHost></NewRemoteHost><NewExternalPort>7650</NewExternalPort>"
                    "<NewProtocol>tcp</NewProtocol><NewInternalPort>7001</NewInternalPort>"
                    "<NewInternalClient>192.168.1.20</NewInternalClient><NewEnabled>1</NewEnabled>"
                    "<NewPortMappingDescription>corvex</NewPortMappingDescription>"
                    "<NewLeaseDuration>0</NewLeaseDuration>"));
  // The 7001 passed to DeletePortMapping does not appear: the request holds only remote host,
  // external port and protocol.
  EXPECT_EQ(requests[2], Request(host, "DeletePortMapping",
                                 "<NewRemoteHost></NewRemoteHost><NewExternalPort>7650"
                                 "</NewExternalPort><NewProtocol>tcp</NewProtocol>"));
}

// Covers an HTTP error status first, then replies with status 200 whose body is unfit. The line
// between failure and an empty address is the point of the table.
TEST(UpnpSoap, ReportsGatewayErrorsAndBadReplies) {
  HttpResponder http;
  upnpNAT nat(http.Url("/ctl/IPConn"), "192.168.1.20", "schemas-upnp-org");
  http.Route("/ctl/IPConn", {500, "<fault/>"});
  auto port = nat.AddPortMapping("tcp", 7650, 7001, "corvex", 0);
  ASSERT_FALSE(port);
  // The message carries both the status and the action, so a caller can tell which step the
  // gateway refused.
  EXPECT_EQ(port.error().message(), "Error 500 for AddPortMapping");

  const std::string env = "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">";
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::vector<uint8_t> ip;
  } cases[] = {
      {"not an IP",
       env + "<s:Body><GetExternalIPAddressResponse><NewExternalIPAddress>nope"
             "</NewExternalIPAddress></GetExternalIPAddressResponse></s:Body></s:Envelope>",
       true,
       {}},
      {"no address element",
       env + "<s:Body><GetExternalIPAddressResponse/></s:Body></s:Envelope>",
       false,
       {}},
      {"wrong envelope namespace",
       "<s:Envelope xmlns:s=\"urn:other\"><s:Body><GetExternalIPAddressResponse>"
       "<NewExternalIPAddress>1.2.3.4</NewExternalIPAddress></GetExternalIPAddressResponse>"
       "</s:Body></s:Envelope>",
       false,
       {}},
      {"garbage", "\x01\x02", false, {}},
  };
  // Each turn registers the same path again and relies on the new reply taking the place of the
  // previous one, beginning with the 500 above.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http.Route("/ctl/IPConn", {200, c.body});
    auto ip = nat.GetExternalAddress();
    // A readable reply holding "nope" counts as success with no bytes, while a missing address
    // element, a foreign envelope namespace or unparsable bytes count as errors.
    ASSERT_EQ(ip.has_value(), c.ok) << (ip ? "" : ip.error().message());
    // The address may be read only when the call succeeded; for the failing cases the ip column is
    // not used.
    if (c.ok) {
      EXPECT_EQ(*ip, c.ip);
    }
  }
}

}  // namespace
}  // namespace corvex::p2p::netutil
