// The UPnP client's parts against a LAN gateway of the test's own on 127.0.0.1 (SSDP and
// HTTP responders): what the search reads and where it stops, the replies the HTTP
// exchange takes and those it refuses, and the SOAP request.
#include "platform/nat/upnp.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "platform/nat/upnp_responder_test_util.h"

namespace corvex::nat {
namespace {

using namespace std::chrono_literals;

// Runs one search per row against a responder with four answers. The rows change one setting at a
// time where they can, so a failure points at the rule that ends the search: the visitor, the
// answer count or the deadline.
TEST(UpnpSearch, ReadsAnswersUntilTheVisitorTheCountOrTheDeadlineEndsIt) {
  SsdpResponder ssdp({"one", "two", "three", "four"});
  struct Case {
    const char* name;
    bool skip_first;
    int passes;
    // A total for the whole search, not for each pass: the last row allows three passes with a
    // count of 2 and still wants only two answers.
    size_t max_answers;
    std::string stop_at;  // the visitor ends the search here
    std::vector<std::string> want;
  } cases[] = {
      {"every answer", false, 1, 64, "", {"one", "two", "three", "four"}},
      {"the first after the search dropped", true, 1, 64, "", {"two", "three", "four"}},
      // A pass reads until the one deadline: the later ones send their search and read
      // nothing.
      {"later passes", true, 3, 64, "", {"two", "three", "four"}},
      {"the visitor ends it", false, 3, 64, "two", {"one", "two"}},
      {"at most max_answers", false, 3, 2, "", {"one", "two"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upnp::SearchOptions o;
    o.to = ssdp.addr();
    o.st = "urn:x:device:Test:1";
    o.passes = c.passes;
    // Rows that neither the visitor nor the count ends run until this deadline, so it sets how
    // long the test takes.
    o.wait = 1500ms;
    o.skip_first = c.skip_first;
    o.max_answers = c.max_answers;
    std::vector<std::string> got;
    auto start = std::chrono::steady_clock::now();
    auto s = upnp::Search(o, [&](std::string_view a) {
      // The answer is recorded before the visitor decides, so the one that ends the search is
      // among those wanted: stopping at "two" gives "one" and "two".
      got.emplace_back(a);
      return a == c.stop_at;
    });
    ASSERT_TRUE(s) << s.error().message();
    // Both sides are sorted, so the comparison asks which answers were read and not in what order
    // they came.
    std::sort(got.begin(), got.end());
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // The bound is far above the 1.5 s wait. It catches a search that does not end and leaves a
    // slow machine plenty of room.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "the search kept going";
  }
  auto searches = ssdp.searches();
  ASSERT_FALSE(searches.empty());
  // The first search is compared twice: with what SearchRequest builds, and with the text written
  // out. The second check is needed because a mistake inside SearchRequest would pass the first.
  EXPECT_EQ(searches[0], upnp::SearchRequest("urn:x:device:Test:1"));
  EXPECT_EQ(searches[0],
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: urn:x:device:Test:1\r\n"
            "MAN: \"ssdp:discover\"\r\nMX: 2\r\n\r\n");

  SCOPED_TRACE("a long datagram is cut to the buffer");
  SsdpResponder big({std::string(3000, 'x')});
  upnp::SearchOptions o;
  o.to = big.addr();
  o.wait = 1s;
  o.datagram_size = 100;
  // Starting at 0 makes a search that reads no answer fail the check below, instead of passing
  // unnoticed. The 3000-byte datagram must arrive as exactly the 100 bytes of datagram_size.
  size_t longest = 0;
  ASSERT_TRUE(upnp::Search(o, [&](std::string_view a) {
    longest = std::max(longest, a.size());
    return true;
  }));
  EXPECT_EQ(longest, 100u);
}

TEST(UpnpSearch, HeaderValues) {
  // One answer holds the odd forms together: a name in mixed case, a value with spaces on both
  // sides, a header with an empty value, and a last line without its CRLF.
  const std::string answer =
      "HTTP/1.1 200 OK\r\nST: urn:a\r\nLoCaTiOn:   http://10.0.0.1/D.xml  \r\nEXT:\r\n"
      "USN: uuid:1";
  struct Case {
    const char* name;
    // A header that is there but empty gives "", and one that is not found gives nullopt;
    // comparing optionals keeps the two apart. The status line is no header either, though it is
    // in the text.
    std::optional<std::string> want;
  } cases[] = {
      {"st", "urn:a"},
      {"location", "http://10.0.0.1/D.xml"},
      {"LOCATION", "http://10.0.0.1/D.xml"},
      {"ext", ""},
      {"server", std::nullopt},
      {"usn", std::nullopt},  // its line has no end
      {"HTTP/1.1 200 OK", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upnp::HeaderValue(answer, c.name), c.want) << c.name;
  }
}

TEST(UpnpDescription, ServicesInDocumentOrderAndControlUrls) {
  auto root = upnp::ParseDescription(
      Description(Service("urn:c:1", "/c1") + Service("urn:c:2", "c2"), Service("urn:w", "/w")));
  ASSERT_TRUE(root) << root.error().message();
  std::vector<std::string> seen;
  // A visitor that returns true ends the walk and makes VisitServices return true. One that
  // refuses every service gets false, as the second call checks. The service passed as the second
  // argument of Description is seen before the two of the first.
  EXPECT_TRUE(upnp::VisitServices(root->device, [&](const upnp::Service& s) {
    seen.push_back(s.serviceType);
    return s.serviceType == "urn:c:2";
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"urn:w", "urn:c:1", "urn:c:2"}));
  EXPECT_FALSE(upnp::VisitServices(root->device, [](const upnp::Service&) { return false; }));

  using J = upnp::ControlUrlJoin;
  struct Case {
    const char* desc;
    const char* control;
    J join;
    const char* want;
  } cases[] = {
      {"http://10.0.0.1:5000/rootDesc.xml", "/ctl/IPConn", J::kResolve,
       "http://10.0.0.1:5000/ctl/IPConn"},
      {"http://10.0.0.1:5000/rootDesc.xml", "ctl/IPConn", J::kResolve,
       "http://10.0.0.1:5000/ctl/IPConn"},
      {"http://10.0.0.1:5000/rootDesc.xml", "HTTP://10.0.0.2/ctl", J::kResolve,
       "HTTP://10.0.0.2/ctl"},
      {"http://10.0.0.1:5000", "", J::kResolve, "http://10.0.0.1:5000/"},
      {"http://10.0.0.1:5000/rootDesc.xml", "ctl/IPConn", J::kAppend,
       "http://10.0.0.1:5000ctl/IPConn"},
      {"http://10.0.0.1:5000/rootDesc.xml", "http://10.0.0.2/ctl", J::kAppend,
       "http://10.0.0.1:5000http://10.0.0.2/ctl"},
      {"http://10.0.0.1:5000", "/ctl", J::kAppend, "http://10.0.0.1:5000/ctl"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upnp::ControlUrl(c.desc, c.control, c.join), c.want)
        << c.desc << " + " << c.control << (c.join == J::kAppend ? " appended" : " resolved");
  }
}

TEST(UpnpHttp, TakesWhatAGatewayMaySendAndRefusesTheRest) {
  // The port and the path may be left out, the scheme may be in capitals, and an IPv6 host stands
  // in brackets.
  for (const char* ok : {"http://192.168.1.1:5000/rootDesc.xml", "http://gw",
                         "HTTP://[fe80::1]:5000/desc.xml?x#y"}) {
    EXPECT_TRUE(upnp::CheckUrl(ok)) << ok;
  }
  // Refused are another scheme, an empty host, and ports outside 1 to 65535.
  for (auto [bad, want] : {std::pair{"https://gw/", "unsupported URL: https://gw/"},
                           {"http:///x", "unsupported URL: http:///x"},
                           {"http://gw:0/", "bad port in URL: http://gw:0/"},
                           {"http://gw:99999/", "bad port in URL: http://gw:99999/"}}) {
    auto s = upnp::CheckUrl(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().message(), want);
    // Fetch must give the same message as CheckUrl, which shows that the URL is judged before a
    // connection is tried.
    auto f = upnp::Fetch(bad);
    ASSERT_FALSE(f) << bad;
    EXPECT_EQ(f.error().message(), want) << "nothing is sent to a URL that is no gateway's";
  }

  HttpResponder http;
  // Ten bytes over the limit, for the two rows that send it: once read until close and once as a
  // single chunk. Both ways of reading a body must keep the limit.
  const std::string huge(upnp::kMaxReply + 10, 'x');
  // The body's end is found in three ways. Chunks of 4 and 3 bytes join to "<root/>"; a
  // Content-Length of 2 takes "ab" from "abcdef"; with neither, the body runs until the connection
  // closes. A reply that ends before its promised length is refused, not returned short.
  struct Case {
    const char* name;
    std::string raw;
    long status;  // 0: refused
    // For a refused row this is the error text, and when it is empty any error will do.
    std::string body_or_error;
  } cases[] = {
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n<roo\r\n3\r\nt/>\r\n0\r\n\r\n",
       200, "<root/>"},
      {"sized, with more after", "HTTP/1.0 404 Not Found\r\nContent-Length: 2\r\n\r\nabcdef", 404,
       "ab"},
      {"until close", "HTTP/1.0 200 OK\r\n\r\n<root/>", 200, "<root/>"},
      {"no HTTP", "garbage", 0, ""},
      {"short status", "HTTP/1.1 2\r\n\r\n", 0, ""},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab", 0, ""},
      {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffff\r\nab", 0, ""},
      {"too large", "HTTP/1.0 200 OK\r\n\r\n" + huge, 0, "http: gateway reply too large"},
      {"too large, chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
           fmt::format("{:x}\r\n", huge.size()) + huge + "\r\n0\r\n\r\n",
       0, "http: gateway reply too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http.Route("/r", {200, "", c.raw});
    auto r = upnp::Fetch(http.Url("/r"));
    if (c.status == 0) {
      ASSERT_FALSE(r) << "status " << r->status << ", " << r->body.size() << " bytes";
      if (!c.body_or_error.empty()) {
        EXPECT_EQ(r.error().message(), c.body_or_error);
      }
      // A refused reply has no status or body to compare.
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body_or_error);
  }
  auto requests = http.requests();
  ASSERT_FALSE(requests.empty());
  const std::string host = http.Url("").substr(7);
  EXPECT_EQ(requests[0], "GET /r HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");

  SCOPED_TRACE("a proxy named by the environment is not used");
  // The route held the last row's oversized reply, so it gets a plain one first; a failure below
  // then has to come from the proxy setting.
  http.Route("/r", {200, "<root/>"});
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  auto direct = upnp::Fetch(http.Url("/r"));
  ::unsetenv("http_proxy");
  // The variable is already unset here because a failed ASSERT leaves the test at once and would
  // carry the proxy over into later tests.
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(direct->body, "<root/>");
}

TEST(UpnpSoap, TheRequestNamesTheServiceAndErrorsSayTheStatus) {
  HttpResponder http;
  const std::string host = http.Url("").substr(7);
  const std::string type = "urn:schemas-upnp-org:service:WANPPPConnection:1";
  http.Route("/ctl", {200,
                      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
                      "<m:GetStatusInfoResponse xmlns:m=\"urn:x\"><NewConnectionStatus>Connected"
                      "</NewConnectionStatus></m:GetStatusInfoResponse></s:Body></s:Envelope>"});
  // The arguments must appear in the body in the order given, and B, whose value is empty, is
  // still sent as an element.
  auto r = upnp::Call(http.Url("/ctl"), type, "GetStatusInfo", {{"A", "1"}, {"B", ""}});
  ASSERT_TRUE(r) << r.error().message();
  // The caller names the action alone, while the element in the reply is GetStatusInfoResponse
  // under a prefix of the gateway's choosing.
  auto status = upnp::ReplyArgument(*r, "GetStatusInfo", "NewConnectionStatus");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, "Connected");
  auto missing = upnp::ReplyArgument(*r, "GetStatusInfo", "NewUptime");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no NewUptime in the GetStatusInfo reply");

  // The expected body is spelled out by hand, and its size gives the Content-Length wanted below.
  const std::string body =
      "<?xml version=\"1.0\" ?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n<s:Body>"
      "<u:GetStatusInfo xmlns:u=\"" +
      type + "\">\r\n<A>1</A><B></B></u:GetStatusInfo></s:Body></s:Envelope>";
  auto requests = http.requests();
  // One Call makes one request, with no probe or retry before it.
  ASSERT_EQ(requests.size(), 1u);
  // The whole request is compared as text, so header order, letter case and spacing all count,
  // down to the space before the semicolon in Content-Type.
  EXPECT_EQ(requests[0],
            "POST /ctl HTTP/1.1\r\nHost: " + host +
                "\r\nContent-Type: text/xml ; charset=\"utf-8\"\r\n"
                "User-Agent: Darwin/10.0.0, UPnP/1.0, MiniUPnPc/1.3\r\n"
                "SOAPAction: \"" +
                type +
                "#GetStatusInfo\"\r\nConnection: Close\r\nCache-Control: no-cache\r\n"
                "Pragma: no-cache\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);

  // A reply came, but its status makes the call fail. The error is built from the status and the
  // action name, and the fault body does not show in it.
  http.Route("/ctl", {501, "<fault/>"});
  auto refused = upnp::Call(http.Url("/ctl"), type, "GetStatusInfo", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Error 501 for GetStatusInfo");
}

}  // namespace
}  // namespace corvex::nat
