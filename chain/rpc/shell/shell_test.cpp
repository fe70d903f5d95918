// The RPC server shell on 127.0.0.1, driven by curl and by python3-websockets: its
// route table, CORS, the request timeout and its log line, the connection cap, the
// websocket origin rule and shutdown.
#include "chain/rpc/shell/shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "chain/log/log_capture_test_util.h"
#include "chain/rpc/jsonrpc2/service_test_util.h"
#include "chain/rpc/shell/cors.h"
#include "platform/http/server_test_util.h"
#include "platform/testkit/child_process.h"
#include "platform/testkit/testkit.h"

namespace corvex::rpc::shell {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
// An upper bound for things that should happen soon; a passing test does not sleep this long.
constexpr auto kWait = std::chrono::seconds(30);

// The status stays 0 when curl prints no number, so a failed exchange matches no expected status.
struct CurlAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// One exchange through curl; `headers` are "Name: value" lines.
CurlAnswer Curl(uint16_t port, const std::string& method, const std::string& path,
                const std::vector<std::string>& headers = {}, const std::string& body = "") {
  testkit::TempDir dir;
  auto body_file = dir.path() / "body", head_file = dir.path() / "head", in = dir.path() / "in";
  testkit::WriteFile(in, body);
  // The empty "Expect:" stops curl from adding that header itself. Headers and body go to files,
  // which leaves the -w status code as the only normal output for atoi to read.
  std::vector<std::string> argv = {"curl", "-sS",
                                   "-X",   method,
                                   "-H",   "Expect:",
                                   "-D",   head_file.string(),
                                   "-o",   body_file.string(),
                                   "-w",   "%{http_code}"};
  for (const auto& h : headers) {
    argv.push_back("-H");
    argv.push_back(h);
  }
  // Without a body no data option is passed, so a GET goes out as a bare request.
  if (!body.empty()) {
    argv.push_back("--data-binary");
    argv.push_back("@" + in.string());
  }
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  auto r = testkit::Run(argv);
  EXPECT_EQ(r.exit_code, 0) << "curl failed: " << r.output;
  CurlAnswer a;
  a.status = std::atoi(r.output.c_str());
  a.body = std::filesystem::exists(body_file) ? testkit::ReadFile(body_file) : "";
  std::string head = std::filesystem::exists(head_file) ? testkit::ReadFile(head_file) : "";
  // The first line end closes the status line, so parsing begins at the header after it. For
  // "HTTP/1.1 200 OK" followed by "Vary: Origin", pos is 15, the header starts at 17 and the next
  // line end is at 29.
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    size_t e = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, e - pos - 2);
    size_t colon = line.find(':');
    // The blank line that ends the headers has no colon and is skipped here.
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // The cast to unsigned char matters: tolower is undefined for a negative char.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A repeated header keeps its last value only.
      a.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    pos = e;
  }
  return a;
}

// A shell over the echo service with its own configuration, listening on a free port.
class ShellTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port. Listen comes before Start so that port_ is known, and
  // connections can queue on it, before the shell's own threads run.
  void Up(int64_t max_connections = 200, int64_t timeout_secs = 60) {
    cfg_.SetDefault("rpc.address", "127.0.0.1");
    cfg_.SetDefault("rpc.port", "0");
    cfg_.SetDefault("rpc.maxConnections", max_connections);
    cfg_.SetDefault("rpc.timeoutSecs", timeout_secs);
    jsonrpc2::testsvc::RegisterEcho(rpc_);
    shell_ = std::make_unique<RpcServerShell>(&rpc_, &cfg_);
    ASSERT_TRUE(shell_->Listen()) << "listen";
    port_ = shell_->port();
    auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
    cancel_ = cancel;
    shell_->Start(ctx);
  }
  // The shell goes while rpc_ and cfg_ still exist, since it holds pointers to both. cancel_ is
  // empty if the test never started a shell.
  void TearDown() override {
    if (cancel_) cancel_();
    shell_.reset();
  }

  config::Reader cfg_;
  netrpc::Server rpc_;
  std::unique_ptr<RpcServerShell> shell_;
  sync::CancelFunc cancel_;
  uint16_t port_ = 0;
};

// The JSON handler answers 415 to a call sent as text/plain, so each call meant to succeed carries
// this header.
const std::string kJson = "Content-Type: application/json";

TEST_F(ShellTest, RouteTable) {
  Up();
  const std::string call = jsonrpc2::testsvc::Call(R"([{"text":"hi"}])");
  // The empty second argument makes this a notification, which is answered 204 with no body.
  const std::string note = jsonrpc2::testsvc::Call(R"([{"text":"hi"}])", "");
  struct Case {
    std::string name, method, path;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string want_body;  // "*": not checked
    // As with want_body, "*" leaves it unchecked.
    std::string content_type;
  };
  const std::vector<Case> cases = {
      {"GET /", "GET", "/", {}, "", 200, std::string(kUpText), "text/plain; charset=utf-8"},
      {"POST /", "POST", "/", {}, "x", 200, std::string(kUpText), "*"},
      {"GET /rpc", "GET", "/rpc", {}, "", 405, "", "application/json"},
      {"text body", "POST", "/rpc", {"Content-Type: text/plain"}, call, 415, "", "*"},
      {"notification", "POST", "/rpc", {kJson}, note, 204, "", "application/json"},
      {"call",
       "POST",
       "/rpc",
       {kJson},
       call,
       200,
       R"({"jsonrpc":"2.0","id":1,"result":{"skip_nimbar_node":false,"text":"hi"}})"
       "\n",
       "application/json"},
      {"trailing slash", "GET", "/rpc/", {}, "", 404, "*", "*"},
      {"unknown path", "GET", "/nope", {}, "", 404, "*", "*"},
      {"plain GET /ws", "GET", "/ws", {}, "", 400, "*", "*"},
  };
  // The cases share one shell, so they also show that a refused request does not spoil the ones
  // after it.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = Curl(port_, tc.method, tc.path, tc.headers, tc.body);
    EXPECT_EQ(a.status, tc.status);
    if (tc.want_body != "*") EXPECT_EQ(a.body, tc.want_body);
    if (tc.content_type != "*") EXPECT_EQ(a.headers["content-type"], tc.content_type);
  }
}

TEST_F(ShellTest, CorsGrantsOnlyLoopbackOrigins) {
  Up();
  struct Case {
    std::string name, origin;
    std::string allow_origin;  // "" when none is granted
  };
  // A prefix match on the host would let the third case through, so the host has to be compared as
  // a whole. "null" is what browsers send for an opaque origin. A granted origin comes back
  // unchanged, port included.
  const std::vector<Case> cases = {
      {"no origin", "", ""},
      {"foreign page", "https://evil.example", ""},
      {"name that only starts like loopback", "http://127.0.0.1.evil.example", ""},
      {"opaque origin", "null", ""},
      {"localhost", "http://localhost:3000", "http://localhost:3000"},
      {"127.0.0.1", "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"::1", "http://[::1]:8080", "http://[::1]:8080"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Browsers send this header with a preflight; the wrapper itself looks only at the method and
    // the Origin.
    std::vector<std::string> h = {"Access-Control-Request-Method: POST"};
    if (!tc.origin.empty()) h.push_back("Origin: " + tc.origin);
    auto pre = Curl(port_, "OPTIONS", "/rpc", h);
    EXPECT_EQ(pre.status, 200);
    EXPECT_EQ(pre.body, "");
    EXPECT_EQ(pre.headers["access-control-allow-headers"], "*");
    EXPECT_EQ(pre.headers.count("access-control-allow-origin")
                  ? pre.headers["access-control-allow-origin"]
                  : "",
              tc.allow_origin);
    // The same grant on the call itself.
    h.push_back(kJson);
    auto call = Curl(port_, "POST", "/rpc", h, jsonrpc2::testsvc::Call(R"([{"text":"x"}])"));
    // The call succeeds for a foreign origin too. The wrapper withholds the grant, not the answer,
    // and it is the browser that acts on the missing header.
    EXPECT_EQ(call.status, 200);
    EXPECT_EQ(call.headers.count("access-control-allow-origin")
                  ? call.headers["access-control-allow-origin"]
                  : "",
              tc.allow_origin);
  }
}

TEST_F(ShellTest, SlowCallTimesOutAndLogsTheBodyWithSecretsMasked) {
  // A timeout of 1 second against an echo delayed by 4 leaves a wide margin, so the timeout is
  // certain to come first.
  Up(200, 1);
  log::LogCapture capture(shell_->logger().logger());
  // The secrets sit at two depths, beside the plain text "visible", which shows that the body is
  // masked member by member and not dropped whole.
  const std::string body =
      R"({"jsonrpc":"2.0","method":"ombrel.Echo","id":7,"params":[{"text":"visible","delay_ms":4000,)"
      R"("password":"hunter2","nested":{"mnemonic":"abandon ability","keystore_password":"pw2"}}]})";
  auto a = Curl(port_, "POST", "/rpc", {kJson, "Origin: http://localhost"}, body);
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, R"({"error": {"message":"Timeout"}})");
  // Pins the exact bytes, including the space after the first colon and the absence of a line end.
  EXPECT_EQ(a.body.size(), 32u);
  // Only the CORS headers: the inner handler's Content-Type never arrives.
  EXPECT_EQ(a.headers["access-control-allow-origin"], "http://localhost");
  EXPECT_NE(a.headers["content-type"], "application/json");

  // Read without waiting, so the shell has to write the log line before its 503 reaches curl.
  std::string logged = capture.Contents();
  EXPECT_THAT(logged, HasSubstr("HTTP request timed out: requestBody="));
  EXPECT_THAT(logged, HasSubstr("visible"));
  EXPECT_THAT(logged, HasSubstr("[redacted]"));
  for (const char* secret : {"hunter2", "abandon ability", "pw2"}) {
    EXPECT_THAT(logged, Not(HasSubstr(secret))) << "secret in the log: " << secret;
  }
}

TEST_F(ShellTest, ConnectionPastTheCapWaits) {
  // With a cap of 1 the share per address is still 1 and the loopback reserve is 1 / 4 = 0, so the
  // cap is the only limit in play.
  Up(/*max_connections=*/1);
  http::testclient::RawClient held(port_);
  ASSERT_TRUE(held.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // An HTTP/1.1 connection stays open after its answer, so this client goes on holding the only
  // slot while idle.
  ASSERT_TRUE(held.Read(kWait)) << "the connection within the cap";
  // curl's connection is taken only once the held one closes.
  testkit::ChildProcess curl({.argv = {"sh", "-c",
                                       "curl -sS -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                                           std::to_string(port_) + "/ ; echo"}});
  // Two seconds is far below kIdleTimeout, so the server has no reason of its own to close the
  // held connection during this check.
  EXPECT_FALSE(curl.ReadLine(2s)) << "answered past the cap";
  held.Close();
  auto line = curl.ReadLine(kWait);
  ASSERT_TRUE(line) << "not answered after the held connection closed";
  EXPECT_EQ(*line, "200");
}

TEST_F(ShellTest, WebSocketOriginRuleAndCalls) {
  std::string python = http::testclient::PythonWithWebsockets();
  if (python.empty()) GTEST_SKIP() << "python3-websockets not installed";
  Up();
  // Prints the handshake's refusal status, or the answers of two calls, the first
  // split across two frames.
  const std::string script = R"PY(
import asyncio, json, sys, websockets
async def main(url, origin):
    try:
        kw = {"origin": origin} if origin else {}
        async with websockets.connect(url, **kw) as ws:
            await ws.send(['{"jsonrpc":"2.0","method":"ombrel.Ec', 'ho","params":[{"text":"a"}],"id":1}'])
            await ws.send('{"jsonrpc":"2.0","method":"ombrel.Echo","params":[{"text":"b"}],"id":2}')
            got = ""
            while got.count("\n") < 2:
                got += await ws.recv()
            ids = sorted(json.loads(l)["result"]["text"] for l in got.splitlines())
            print("ok", " ".join(ids))
    except websockets.exceptions.InvalidStatusCode as e:
        print("refused", e.status_code)
asyncio.run(main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None))
)PY";
  std::string url = "ws://127.0.0.1:" + std::to_string(port_) + "/ws";
  struct Case {
    std::string name, origin, want;
  };
  // Only the last case may complete the handshake. A missing Origin is refused just like a foreign
  // one, unlike on the HTTP route, where the call still goes through without a grant.
  const std::vector<Case> cases = {
      {"no origin", "", "refused 403\n"},
      {"foreign origin", "https://evil.example", "refused 403\n"},
      {"origin that is no URL", "not a url", "refused 403\n"},
      {"loopback origin", "http://localhost:5173", "ok a b\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> argv = {python, "-c", script, url};
    // With no argument the script passes no origin at all, which is a different request from one
    // with an empty Origin header.
    if (!tc.origin.empty()) argv.push_back(tc.origin);
    auto r = testkit::Run(argv, "", true);
    // The script catches the refusal and exits 0, so a nonzero code means something else broke;
    // the verdict is in the output.
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output, tc.want);
  }
}

TEST_F(ShellTest, EndOfContextRefusesNewConnectionsWithoutWaitingForCalls) {
  Up();
  http::testclient::RawClient busy(port_);
  // The delay of 3 seconds is longer than the 2 second limit below, so a shutdown that waited for
  // this call would fail the test.
  std::string slow = jsonrpc2::testsvc::Call(R"([{"text":"late","delay_ms":3000}])");
  ASSERT_TRUE(
      busy.Send("POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                "Content-Length: " +
                std::to_string(slow.size()) + "\r\n\r\n" + slow));
  http::testclient::RawClient idle(port_);
  ASSERT_TRUE(idle.ok());
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Reading the answer first makes sure this connection is open and between requests when the
  // context ends.
  ASSERT_TRUE(idle.Read(kWait)) << "idle connection's answer";

  auto t0 = std::chrono::steady_clock::now();
  cancel_();
  // Returns once MainLoop has shut the HTTP server down, so the checks below need no further wait
  // for that step.
  shell_->Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << "shutdown waited for the slow call";
  EXPECT_TRUE(shell_->stopped());
  EXPECT_TRUE(idle.ClosedWithin(kWait)) << "idle connection left open";
  // The listener is closed by now, so the connection attempt itself has to fail.
  http::testclient::RawClient late(port_);
  EXPECT_FALSE(late.ok()) << "new connection accepted after the end";
}

TEST_F(ShellTest, AShellThatListenedFirstReadsNoSettingOnItsOwnThreads) {
  // The start line names what the shell listened on: settings changed after Listen, as
  // an environment variable set by another thread would change them, never reach the
  // shell's threads, where a read could meet the change.
  cfg_.SetDefault("rpc.address", "127.0.0.1");
  cfg_.SetDefault("rpc.port", "0");
  shell_ = std::make_unique<RpcServerShell>(&rpc_, &cfg_);
  // Attached before Start, because the start line is logged from a shell thread and could
  // otherwise be missed.
  log::LogCapture capture(shell_->logger().logger());
  ASSERT_TRUE(shell_->Listen()) << "listen";
  // Changed after Listen but before Start: a second read in Serve would put these values in the
  // start line.
  cfg_.Set("rpc.address", "192.0.2.1");
  cfg_.Set("rpc.port", "1");
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  cancel_ = cancel;
  shell_->Start(ctx);
  // Polls because Serve runs in its own task and logs at a time the test does not control.
  ASSERT_TRUE(testkit::Eventually(
      [&] { return capture.Contents().find("RPC server started") != std::string::npos; }, kWait))
      << "no start line";
  // port=0 is the configured text as Listen read it, not the bound port, which only port()
  // reports.
  EXPECT_THAT(capture.Contents(), HasSubstr("RPC server started address=127.0.0.1 port=0"));
  EXPECT_EQ(Curl(shell_->port(), "GET", "/").status, 200) << "the shell does not serve";
}

TEST(MaskSecrets, MasksSecretMembersAtAnyDepth) {
  struct Case {
    std::string in, want;
  };
  // The expected texts have their members in sorted order: "name" comes before "password" although
  // the input has them the other way round. Names match in either case ("Mnemonic", "privateKey"),
  // and a secret member that holds an object is replaced whole. Text that does not parse is masked
  // entirely, since no member can be told apart in it.
  const std::vector<Case> cases = {
      {R"({"params":[{"password":"p","name":"n"}]})",
       R"({"params":[{"name":"n","password":"[redacted]"}]})"},
      {R"({"Mnemonic":"a b c","new_password":"x","old_password":"y"})",
       R"({"Mnemonic":"[redacted]","new_password":"[redacted]","old_password":"[redacted]"})"},
      {R"([{"keystore":{"crypto":{}},"privateKey":"0x01"}])",
       R"([{"keystore":"[redacted]","privateKey":"[redacted]"}])"},
      {R"({"method":"ombrel.GetStatus","params":[{}]})",
       R"({"method":"ombrel.GetStatus","params":[{}]})"},
      {R"({"password":"unterminated)", "[redacted]"},
      {"", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(MaskSecrets(tc.in), tc.want);
  }
}

}  // namespace
}  // namespace corvex::rpc::shell
