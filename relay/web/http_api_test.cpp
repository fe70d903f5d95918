// The relay node's HTTP server on real sockets: every route of the table, the loopback
// guard (a private address as the client's source gets 403, every loopback one passes),
// the Referer CORS table, the websocket's origin rule with an independent client, the key file
// exported through curl and decrypted by ethers, the status as python3-yaml reads it, the log ring,
// a slow reader of a large status, and the fatal end when the address is taken.
#include "relay/web/http_api.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "platform/net/tcp.h"
#include "platform/testkit/netns.h"
#include "relay/common/buffer_logger.h"
#include "relay/common/global.h"
#include "relay/web/guard.h"
#include "relay/web/http_api_test_util.h"

namespace corvex::relay::web {
namespace {

using Json = nlohmann::json;
using testutil::ApiRig;
using testutil::Curl;
using testutil::Fetched;

// Reads from the source tree, so the route table compares the bytes built into the binary with the
// files themselves and not with UiFiles().
std::string SourceFile(const std::string& rel) {
  return testkit::ReadFile(testkit::SourcePath("relay/web/ui/public/" + rel));
}

// The "corvex." prefix is the name ApiRig registers its service under, so callers pass the bare
// method name. The record becomes the single element of params.
Json RpcBody(const std::string& method, Json record) {
  return {{"jsonrpc", "2.0"},
          {"method", "corvex." + method},
          {"params", Json::array({std::move(record)})},
          {"id", 0}};
}

// The final check compares the whole Watch object, so it needs G to hold no streams; the tests
// that add some put a new status back.
TEST(FlarnHttpApi, RoutesAnswerAsTheTableSays) {
  if (!testkit::HaveProgram("curl")) GTEST_SKIP() << "curl is needed";
  ApiRig rig;
  struct Case {
    std::vector<std::string> args;
    std::string target;
    int status;
    std::string type;  // the Content-Type's beginning; empty: not checked
    std::string body;  // exact; "*" for not checked
  };
  const std::string address = rig.wallet.wallet->GetAddressStr();
  // In the escaped row %6A is "j" and %4F is "O", giving "jsOn", which matches json once lowered;
  // the bare "x" before it has to be skipped. "json2" shows that the whole value must match, "/ui"
  // and "/rpc/" that the slash is part of the route.
  const Case cases[] = {
      {{}, "/", 200, "text/plain", address},
      {{}, "/?x=1", 200, "text/plain", address},
      {{}, "/stream/0xab.m3u8", 200, "", "playlist of 0xab"},
      {{}, "/stream/", 404, "text/plain", "404 page not found\n"},
      {{}, "/api/status", 200, "text/plain", "*"},
      {{}, "/api/status?format=JSON", 200, "application/json", "*"},
      {{}, "/api/status?x&format=%6As%4Fn", 200, "application/json", "*"},
      {{}, "/api/status?format=json2", 200, "text/plain", "*"},
      {{}, "/rpc", 405, "", ""},
      {{"-X", "POST", "-H", "Content-Type: text/plain", "-d", "{}"}, "/rpc", 415, "", ""},
      {{}, "/ws", 400, "", "Bad Request"},
      {{}, "/ui/", 200, "text/html", SourceFile("index.html")},
      {{}, "/ui/index.html", 200, "text/html", SourceFile("index.html")},
      {{}, "/ui/app.js", 200, "text/javascript", SourceFile("app.js")},
      {{}, "/ui/style.css?v=2", 200, "text/css", SourceFile("style.css")},
      {{}, "/ui/missing.js", 404, "", "404 page not found\n"},
      {{}, "/ui", 404, "", "404 page not found\n"},
      {{}, "/nothing", 404, "text/plain", "404 page not found\n"},
      {{}, "/rpc/", 404, "", "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Fetched f = rig.Get(c.target, c.args);
    EXPECT_EQ(f.status, c.status);
    if (!c.type.empty()) {
      EXPECT_EQ(f.headers["content-type"].rfind(c.type, 0), 0u) << f.headers["content-type"];
    }
    if (c.body != "*") EXPECT_EQ(f.body, c.body);
  }
  EXPECT_TRUE(std::regex_match(address, std::regex("0x[0-9a-f]{40}")));
  // The address still ends in port 0, although the socket has a real port by now.
  EXPECT_EQ(Json::parse(rig.Get("/api/status?format=json").body)["Watch"],
            Json({{"Enabled", true},
                  {"ListeningAddress", "http://127.0.0.1:0"},
                  {"Streams", Json::object()}}))
      << "the configured address, recorded at start";
}

TEST(FlarnHttpApi, RefererOfTheLocalPageEarnsTheCorsHeadersAndOptionsStopsAtTheGuard) {
  if (!testkit::HaveProgram("curl")) GTEST_SKIP() << "curl is needed";
  ApiRig rig;
  struct Case {
    std::string referer;       // empty: none sent
    std::string allow_origin;  // empty: no CORS headers
  };
  const Case cases[] = {
      {"http://localhost:7935/ui/?port=7935", "http://localhost:7935"},
      {"http://127.0.0.1:7935/ui/", "http://127.0.0.1:7935"},
      {"http://localhost/ui/", "http://localhost"},
      {"HTTPS://localhost:8443/page", "https://localhost:8443"},
      {"http://x@localhost:7935/", "http://localhost:7935"},  // user information is no host
      {"http://a:b@127.0.0.1/ui/", "http://127.0.0.1"},
      {"http://localhost@evil.example/", ""},
      {"http://localhost.example:7935/", ""},
      {"http://localhostx:7935/", ""},
      {"http://evil.example/", ""},
      {"http://[::1]:7935/", ""},
      {"http://127.0.0.2:7935/", ""},
      {"not a url", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("referer " + c.referer);
    std::vector<std::string> ref;
    if (!c.referer.empty()) ref = {"-H", "Referer: " + c.referer};
    std::vector<std::string> options = ref;
    options.insert(options.end(), {"-X", "OPTIONS"});
    // "/" would answer the address: OPTIONS must not reach it.
    Fetched pre = Curl(options, rig.Url("/"));
    EXPECT_EQ(pre.status, 200);
    EXPECT_EQ(pre.body, "") << "no route runs for OPTIONS";
    Fetched get = Curl(ref, rig.Url("/"));
    EXPECT_EQ(get.status, 200) << "served with or without the headers";
    EXPECT_EQ(get.body, rig.wallet.wallet->GetAddressStr());
    for (Fetched& f : std::vector<Fetched>{pre, get}) {
      if (c.allow_origin.empty()) {
        // Uses count because operator[] would insert an empty entry and hide the difference
        // between a missing header and an empty one.
        EXPECT_EQ(f.headers.count("access-control-allow-origin"), 0u);
        EXPECT_EQ(f.headers.count("access-control-allow-headers"), 0u);
      } else {
        EXPECT_EQ(f.headers["access-control-allow-origin"], c.allow_origin);
        EXPECT_EQ(f.headers["access-control-allow-headers"], "*");
      }
    }
  }
}

TEST(FlarnHttpApi, AClientFromAnotherAddressGets403OnEveryRoute) {
  if (!testkit::HaveProgram("curl")) GTEST_SKIP() << "curl is needed";
  if (auto why = testkit::NetnsUnavailable()) GTEST_SKIP() << *why;
  // Every interface, as a node open to its network would listen, in a namespace of its own
  // that has a private address beside loopback. A client from that address is foreign; one
  // from any loopback address (127.0.0.2 as well as 127.0.0.1) is the node's own.
  testkit::NetNamespace ns;
  const std::string foreign_ip = "10.79.0.1";
  auto [code, out] = ns.Ip({"addr", "add", foreign_ip + "/32", "dev", "lo"});
  ASSERT_EQ(code, 0) << "step: the private address: " << out;
  std::optional<ApiRig> rig;
  {
    // A socket belongs to the namespace it is created in, so the server has to be built and
    // started while this object is alive; it keeps listening there after the block ends.
    testkit::InNamespace in(ns);
    rig.emplace("0.0.0.0:0");
  }
  auto in_ns = [&ns](std::vector<std::string> argv) { return ns.Command(std::move(argv)); };
  // A complete handshake with an origin the websocket accepts, so that the foreign client's 403 is
  // not the origin rule's doing.
  const std::vector<std::string> upgrade = {
      "-H", "Connection: Upgrade",          "-H", "Upgrade: websocket",
      "-H", "Sec-WebSocket-Version: 13",    "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
      "-H", "Origin: http://localhost:7935"};
  const std::vector<std::string> post = {
      "-X", "POST",
      "-H", "Content-Type: application/json",
      "-d", RpcBody("WalletExportKey", {{"password", ""}}).dump()};
  struct Case {
    std::string target;
    std::vector<std::string> args;
    int local_status;
  };
  const Case cases[] = {
      {"/", {}, 200},      {"/api/status", {}, 200},      {"/api/logs", {}, 200},
      {"/ui/", {}, 200},   {"/stream/0x1.m3u8", {}, 200}, {"/nothing", {}, 404},
      {"/rpc", post, 200}, {"/ws", upgrade, 101},         {"/", {"-X", "OPTIONS"}, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Fetched f = Curl(c.args, rig->Url(c.target, foreign_ip), in_ns);
    EXPECT_EQ(f.status, 403);
    EXPECT_EQ(f.body, "");
    if (c.local_status == 101) continue;  // curl would wait on the upgraded connection
    for (const char* source : {"127.0.0.1", "127.0.0.2"}) {
      std::vector<std::string> local = {"--interface", source};
      local.insert(local.end(), c.args.begin(), c.args.end());
      EXPECT_EQ(Curl(local, rig->Url(c.target), in_ns).status, c.local_status)
          << "the same request from " << source;
    }
  }
}

// Calls the middleware directly, because some of these remote strings would not come from a real
// socket. The inner handler writes "served", so an empty body shows that it did not run.
TEST(FlarnHttpApi, GuardReadsThePeerAddressAsAnAddressNotAsAPrefix) {
  const http::Handler guarded =
      CorsMiddleware([](http::Response& res, const http::Request&, const http::RequestInfo&) {
        res.result(boost::beast::http::status::ok);
        res.body() = "served";
      });
  const struct {
    const char* remote;
    bool served;
  } cases[] = {
      {"127.0.0.1:50000", true},
      {"127.0.0.2:50000", true},
      {"[::1]:50000", true},
      {"[::ffff:127.0.0.1]:50000", true},
      {"127.0.0.1.evil.example:80", false},
      {"[::1].evil.example:80", false},
      {"10.0.0.1:80", false},
      {"", false},
  };
  for (const auto& c : cases) {
    http::Request req{boost::beast::http::verb::get, "/", 11};
    http::RequestInfo info;
    info.remote_address = c.remote;
    // A fresh Beast response starts out as 200, so the 403 has to be set by the guard.
    http::Response res;
    guarded(res, req, info);
    EXPECT_EQ(res.body(), c.served ? "served" : "") << c.remote;
    EXPECT_EQ(res.result_int(), c.served ? 200u : 403u) << c.remote;
  }
}

// A refusal is a normal result for the Node client: it exits with 0 and prints the status, so a
// nonzero exit means that the peer itself failed.
TEST(FlarnHttpApi, WebSocketNeedsAnOriginOnThisMachine) {
  if (!testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  ApiRig rig;
  const std::string url = "ws://127.0.0.1:" + std::to_string(rig.server->port()) + "/ws";
  const std::string params = Json::array({{{"password", ""}}}).dump();
  struct Case {
    std::string origin;  // "-": none
    bool accepted;
  };
  const Case cases[] = {
      {"-", false},
      {"http://evil.example", false},
      {"http://localhost.evil.example", false},
      {"null", false},
      {"http://localhost:7935", true},
      {"http://127.0.0.1", true},
      {"http://[::1]:7935", true},
      {"http://127.0.0.2:7935", true},
      {"http://localhost.:7935", true},
      {"http://x@localhost:7935", false},
      {"http://127.0.0.1.evil.example", false},
      {"https://LOCALHOST", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("origin " + c.origin);
    auto run =
        testkit::RunNode("ws_rpc_client.mjs", {url, c.origin, "corvex.WalletExportKey", params});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    Json out = Json::parse(run.output);
    if (!c.accepted) {
      EXPECT_EQ(out, Json({{"status", 403}}));
      continue;
    }
    ASSERT_TRUE(out.contains("answer")) << out.dump();
    EXPECT_EQ(out["answer"]["result"]["mnemonic"], *rig.wallet.wallet->GetMnemonic(""))
        << "the wallet call went through, and its guard saw a local caller: " << out.dump();
  }
}

TEST(FlarnHttpApi, KeyFileExportedWithCurlDecryptsWithEthersToTheAddressAtRoot) {
  if (!testkit::HaveProgram("curl") || !testkit::HaveInterop())
    GTEST_SKIP() << "curl and the interop peers are needed";
  ApiRig rig;
  // The first password is the wallet's, empty in this rig; the second encrypts the exported file
  // and is the one ethers must be given.
  const std::string body =
      RpcBody("WalletExportKeyStore", {{"password", ""}, {"keystore_password", "node pass"}})
          .dump();
  Fetched f =
      Curl({"-X", "POST", "-H", "Content-Type: application/json", "-d", body}, rig.Url("/rpc"));
  ASSERT_EQ(f.status, 200) << f.body;
  Json answer = Json::parse(f.body);
  ASSERT_TRUE(answer["result"]["keystore"].is_object()) << f.body;
  EXPECT_EQ(answer["result"]["ok"], true);

  auto run = testkit::RunNode("keystore_oracle.mjs", {"decrypt", "node pass"},
                              answer["result"]["keystore"].dump());
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // Takes the text from the first space to the end of the line: "word 0xAB" gives "0xAB". Without
  // a space, npos + 1 wraps to 0 and the text is kept from its start.
  std::string address = run.output.substr(run.output.find(' ') + 1);
  address = address.substr(0, address.find('\n'));
  // ethers prints checksum capitals while "/" answers in lower case. The cast to unsigned char is
  // needed because tolower is undefined for most negative values.
  for (char& c : address) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(address, rig.Get("/").body) << "ethers' address is the one \"/\" shows";

  SCOPED_TRACE("step: the same call from a page of another origin");
  // This caller is on loopback and passes the address guard, so the refusal arrives as a JSON-RPC
  // error from the wallet service instead of a bare 403.
  Fetched foreign = Curl({"-X", "POST", "-H", "Content-Type: application/json", "-H",
                          "Origin: http://evil.example", "-d", body},
                         rig.Url("/rpc"));
  EXPECT_EQ(Json::parse(foreign.body)["error"]["message"],
            "Wallet methods are served to local callers only");
}

TEST(FlarnHttpApi, StatusReadsBackWithPythonYamlAndAsJson) {
  if (!testkit::HaveProgram("curl") ||
      testkit::Run({"/usr/bin/python3", "-c", "import yaml"}).exit_code != 0)
    GTEST_SKIP() << "curl and python3-yaml are needed";
  ApiRig rig;
  const std::string id = "0x" + std::string(38, '0') + "12";  // reads as a number unless quoted
  {
    // The block ends before the request is made: HandleStatus takes the same lock on the server's
    // side, and holding it here would stall curl until its time limit.
    std::lock_guard lock(common::G());
    auto& s = common::G().Status;
    s.Network.NetworkID = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";
    s.Publish.StreamID = id;
    s.Publish.LastSegmentPublished = "seg 7";
    auto& st = s.GetOrCreateStreamStatus(id);
    st.Active = true;
    // PyYAML reads a bare yes as true, so this value comes back as text only if it is written
    // quoted.
    st.LastSegmentReceived = "yes";
  }
  Fetched yaml = rig.Get("/api/status");
  ASSERT_EQ(yaml.status, 200);
  EXPECT_EQ(yaml.headers["content-type"], "text/plain");
  // default=str turns values that json cannot encode, such as the datetime PyYAML makes of a
  // timestamp, into text.
  auto run = testkit::Run(
      {"/usr/bin/python3", "-c",
       "import json, sys, yaml; print(json.dumps(yaml.safe_load(sys.stdin), default=str))"},
      yaml.body);
  ASSERT_EQ(run.exit_code, 0) << run.output << "\n" << yaml.body;
  Json got = Json::parse(run.output);
  EXPECT_EQ(got["network"]["networkid"], "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  // Left unquoted, this hexadecimal text would come back as the integer 18.
  EXPECT_EQ(got["publish"]["streamid"], id) << "the stream ID stays text";
  EXPECT_EQ(got["publish"]["lastsegmentpublished"], "seg 7");
  EXPECT_EQ(got["publish"]["enabled"], false);
  EXPECT_EQ(got["watch"]["enabled"], true);
  EXPECT_EQ(got["watch"]["listeningaddress"], "http://127.0.0.1:0");
  EXPECT_EQ(got["watch"]["streams"][id]["active"], true);
  EXPECT_EQ(got["watch"]["streams"][id]["streamid"], id);
  EXPECT_EQ(got["watch"]["streams"][id]["lastsegmentreceived"], "yes");
  EXPECT_TRUE(got["watch"]["streams"][id].contains("lastsegmentreceivedat"));

  Json json = Json::parse(rig.Get("/api/status?format=json").body);
  EXPECT_EQ(json["Publish"]["StreamID"], id);
  EXPECT_EQ(json["Watch"]["Streams"][id]["Active"], true);
  {
    std::lock_guard lock(common::G());
    // G outlives this test, and the route test expects a status without streams.
    common::G().Status = common::NewStatus();
  }
}

// Needs a process in which BL has no ring yet. Create is not undone here, so another test that
// makes a ring first would break the opening steps.
TEST(FlarnHttpApi, LogRingAsTextAndJson) {
  if (!testkit::HaveProgram("curl")) GTEST_SKIP() << "curl is needed";
  ApiRig rig;
  SCOPED_TRACE("step: no ring yet, as while http_log_enabled is off");
  EXPECT_EQ(rig.Get("/api/logs?format=json").body, "[]");
  EXPECT_EQ(rig.Get("/api/logs").body, "");
  common::BL().Create();
  SCOPED_TRACE("step: an empty ring");
  EXPECT_EQ(rig.Get("/api/logs?format=json").body, "[]");
  // The angle brackets exercise the JSON form's escaping; the line feed is kept in the text form
  // but dropped from Data.
  common::BL().Write("first <line>\n");
  common::BL().Write("second\n");
  Fetched text = rig.Get("/api/logs?format=text");
  EXPECT_EQ(text.headers["content-type"], "text/plain");
  EXPECT_EQ(text.body, "first <line>\nsecond\n");
  Fetched json = rig.Get("/api/logs?format=Json&format=text");
  EXPECT_EQ(json.headers["content-type"], "application/json");
  EXPECT_EQ(json.body, R"([{"ID":1,"Data":"first \u003cline\u003e"},{"ID":2,"Data":"second"}])");
}

// If the status were encoded or written under G's lock, the unread answers would keep G locked and
// the try_lock below would go on failing.
TEST(FlarnHttpApi, AReaderThatStallsOnALargeStatusDoesNotHoldTheNodeRecord) {
  ApiRig rig;
  {
    std::lock_guard lock(common::G());
    // Padding to 40 digits turns 10 into "0x", 38 zeros and "0a". At 42 characters each, the IDs
    // alone make 1,680,000 bytes per answer, and over 13 million for the eight requests.
    for (int i = 0; i < 40000; i++) {
      common::G().Status.GetOrCreateStreamStatus(fmt::format("0x{:040x}", i));
    }
  }
  // Many requests on one connection, none of the answers read: the server's writes
  // block once the socket buffers are full.
  auto conn = net::Dial(sync::Context::Background(), "127.0.0.1", rig.server->port(),
                        std::chrono::seconds(30));
  ASSERT_TRUE(conn) << conn.error().message();
  std::string requests;
  for (int i = 0; i < 8; i++) requests += "GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE((*conn)->Write(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(requests.data()), requests.size())));
  // Whatever the server is doing with those answers, G is free for the node, and another
  // client is served.
  EXPECT_TRUE(testkit::Eventually([&] {
    // try_lock lets the poll retry instead of blocking the test; the unlock follows at once
    // because the server needs G too.
    if (!common::G().try_lock()) return false;
    common::G().unlock();
    return true;
  })) << "G's lock was held for 30 seconds";
  if (testkit::HaveProgram("curl")) {
    EXPECT_EQ(rig.Get("/api/status?format=json").status, 200) << "a second client";
  }
  (*conn)->Close();
  std::lock_guard lock(common::G());
  common::G().Status = common::NewStatus();
}

TEST(FlarnHttpApiDeathTest, ATakenAddressEndsTheProcessWithAFatalLine) {
  // The threadsafe style starts the binary again for the child and reruns this test up to
  // EXPECT_EXIT, so the child binds a listener of its own and address names that port.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto taken = net::TcpListener::Listen({"127.0.0.1", 0});
  ASSERT_TRUE(taken) << taken.error().message();
  const std::string address = "127.0.0.1:" + std::to_string((*taken)->addr().port);
  // The child must exit normally with code 1, so a crash or an abort does not pass. The HLS router
  // may be null because Start ends the process before a request is served.
  EXPECT_EXIT(
      {
        config::Reader cfg;
        common::InitDefaultConfig(cfg);
        cfg.Set("http.listen_address", address);
        wallet::testutil::WalletRig w;
        netrpc::Server rpc;
        HttpApi api(HttpApiParts{w.wallet.get(), nullptr, &rpc}, &cfg);
        api.Start();
      },
      ::testing::ExitedWithCode(1), "FATAL.*API.*[Aa]ddress already in use");
}

}  // namespace
}  // namespace corvex::relay::web
