// The HTTP server over real sockets on 127.0.0.1: keep-alive, the server's own answers,
// the connection cap, shutdown and stop, and the websocket hook (driven by the
// independent python3-websockets client and by hand-made frames).
#include "platform/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server_test_util.h"
#include "platform/http/websocket_server.h"
#include "platform/net/interfaces.h"
#include "platform/net/loopback.h"
#include "platform/sync/task_group.h"
#include "platform/testkit/testkit.h"

namespace corvex::http {
namespace {

using namespace std::chrono_literals;
using testclient::RawClient;

constexpr auto kWait = std::chrono::seconds(30);

// Blocks handlers until opened; counts the handlers that wait.
class Gate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool WaitForWaiting(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// A server on 127.0.0.1 (or `host`) with a free port, serving on a task of its own.
class Running {
 public:
  explicit Running(Handler handler, ServerOptions options = {}, UpgradeHandler hook = {},
                   const std::string& host = "127.0.0.1")
      : server(std::move(handler), options) {
    if (hook) server.SetUpgradeHandler(std::move(hook));
    auto l = net::TcpListener::Listen({host, 0});
    EXPECT_TRUE(l.has_value());
    port = (*l)->addr().port;
    listener_ = std::move(*l);
    EXPECT_TRUE(tasks_.Go([this] {
      auto st = server.Serve(std::move(listener_));
      std::lock_guard<std::mutex> lock(mu_);
      served_ = st ? Error() : st.error();
      done_ = true;
      cv_.notify_all();
    }));
  }
  ~Running() { server.Stop(); }

  // The failure Serve returned, once it returned within the bound.
  std::optional<Error> ServeResult(std::chrono::seconds wait) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, wait, [&] { return done_; })) return std::nullopt;
    return served_;
  }

  Server server;
  uint16_t port = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Error served_;
  std::unique_ptr<net::TcpListener> listener_;
  sync::TaskGroup tasks_;
};

void Echo(Response& res, const Request& req, const RequestInfo& info) {
  res.set("X-Method", std::string(req.method_string()));
  res.set("X-Remote", info.remote_address);
  res.set("X-Shared", info.request.get() == &req ? "yes" : "no");
  res.body() = std::string(req.target()) + "|" + req.body();
}

std::string Get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

TEST(HttpServer, ServesManyRequestsOnOneKeepAliveConnection) {
  Running s(Echo);
  RawClient c(s.port);
  ASSERT_TRUE(c.ok());
  // Two requests written at once (pipelined), then a third after the answers.
  ASSERT_TRUE(c.Send(Get("/a") + "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz"));
  auto a = c.Read(kWait);
  ASSERT_TRUE(a) << "first answer";
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "/a|");
  EXPECT_EQ(a->headers["x-remote"].rfind("127.0.0.1:", 0), 0u) << a->headers["x-remote"];
  EXPECT_EQ(a->headers["x-shared"], "yes") << "the handler is not given the request to keep";
  auto b = c.Read(kWait);
  ASSERT_TRUE(b) << "second answer";
  EXPECT_EQ(b->body, "/b|xyz");
  EXPECT_EQ(b->headers["x-method"], "POST");
  ASSERT_TRUE(c.Send(Get("/c")));
  auto third = c.Read(kWait);
  ASSERT_TRUE(third) << "third answer";
  EXPECT_EQ(third->body, "/c|");
  EXPECT_EQ(s.server.open_connections(), 1u);

  // "Connection: close" and HTTP/1.0 both end the connection after the answer.
  for (std::string req :
       {Get("/d", "Connection: close\r\n"), std::string("GET /e HTTP/1.0\r\n\r\n")}) {
    SCOPED_TRACE(req);
    RawClient d(s.port);
    ASSERT_TRUE(d.Send(req));
    auto ans = d.Read(kWait);
    ASSERT_TRUE(ans);
    EXPECT_EQ(ans->status, 200);
    EXPECT_TRUE(d.ClosedWithin(kWait));
  }
}

// A body shared with its owner goes out as it is, with its length, and the connection goes
// on; a handler's "Connection: keep-alive" reaches an HTTP/1.1 client on a kept connection.
TEST(HttpServer, SharedBodiesAndTheHandlersKeepAliveGoOut) {
  auto owner = std::make_shared<const std::string>(300000, 'v');
  Running s([owner](Response& res, const Request& req, const RequestInfo&) {
    if (req.target() == "/shared") {
      res.ShareBody(owner,
                    std::span(reinterpret_cast<const uint8_t*>(owner->data()), owner->size()));
    } else {
      res.body() = "text";
    }
    res.set(boost::beast::http::field::connection, "keep-alive");
  });
  for (const std::string& version : {"HTTP/1.1", "HTTP/1.0"}) {
    SCOPED_TRACE(version);
    RawClient c(s.port);
    const std::string keep = version == "HTTP/1.0" ? "Connection: keep-alive\r\n" : "";
    ASSERT_TRUE(c.Send("GET /shared " + version + "\r\nHost: x\r\n" + keep + "\r\n"));
    auto a = c.Read(kWait);
    ASSERT_TRUE(a) << "step: the shared body";
    EXPECT_EQ(a->headers["content-length"], "300000");
    EXPECT_EQ(a->body, std::string(300000, 'v'));
    EXPECT_EQ(a->headers["connection"], "keep-alive");
    ASSERT_TRUE(c.Send("GET /text " + version + "\r\nHost: x\r\n" + keep + "\r\n"));
    auto b = c.Read(kWait);
    ASSERT_TRUE(b) << "step: a text body on the same connection";
    EXPECT_EQ(b->body, "text");
    EXPECT_EQ(b->headers["connection"], "keep-alive");
  }
  // Asked to close, the client is told so, whatever the handler set.
  RawClient d(s.port);
  ASSERT_TRUE(d.Send(Get("/text", "Connection: close\r\n")));
  auto closing = d.Read(kWait);
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->headers["connection"], "close");
  EXPECT_TRUE(d.ClosedWithin(kWait));
}

TEST(HttpServer, AnswersWhatItCannotServeAndCloses) {
  ServerOptions opts;
  opts.header_limit = 1024;
  opts.body_limit = 16;
  Running s(
      [](Response& res, const Request& req, const RequestInfo&) {
        if (req.target() == "/throw") throw std::runtime_error("handler failed");
        res.body() = "ok";
      },
      opts);
  struct Case {
    std::string name, request;
    int status;  // 0: no answer at all
  };
  const std::vector<Case> cases = {
      {"malformed start line", "NOT HTTP\r\n\r\n", 400},
      {"bad header", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"header block too long", Get("/", "X-Big: " + std::string(2000, 'a') + "\r\n"), 431},
      {"body too long",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'b'), 413},
      {"handler throws", Get("/throw"), 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(s.port);
    ASSERT_TRUE(c.Send(tc.request));
    if (tc.status) {
      auto a = c.Read(kWait);
      ASSERT_TRUE(a) << "no answer";
      EXPECT_EQ(a->status, tc.status);
      EXPECT_EQ(a->headers["connection"], "close");
    }
    EXPECT_TRUE(c.ClosedWithin(kWait)) << "connection left open";
  }
  // The server still serves after all of that.
  RawClient c(s.port);
  ASSERT_TRUE(c.Send(Get("/")));
  auto a = c.Read(kWait);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "ok");
}

// Large bodies side by side share bodies_limit past each one's first uncounted bytes: a
// body alone may grow to its own limit, a second large one that finds no room gets 503, a
// small body is read whatever is held, and the room comes back once a body is served.
TEST(HttpServer, LargeBodiesSideBySideShareOneLimit) {
  constexpr size_t kLimit = size_t{1} << 20;
  ServerOptions opts;
  opts.bodies_limit = kLimit;
  Running s([](Response& res, const Request& req,
               const RequestInfo&) { res.body() = std::to_string(req.body().size()); },
            opts);
  auto post = [](size_t length, size_t sent) {
    return "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" +
           std::string(sent, 'x');
  };
  auto answer = [](RawClient& c, int status, size_t length, const char* step) {
    auto a = c.Read(kWait);
    ASSERT_TRUE(a) << step << ": no answer";
    EXPECT_EQ(a->status, status) << step;
    if (status == 200) EXPECT_EQ(a->body, std::to_string(length)) << step;
    if (status == 503) EXPECT_EQ(a->headers["connection"], "close") << step;
  };
  const size_t big = 2 * kLimit;  // past bodies_limit, within body_limit

  {
    RawClient c(s.port);
    ASSERT_TRUE(c.Send(post(big, big)));
    answer(c, 200, big, "a body alone");
  }
  ASSERT_TRUE(testkit::Eventually([&] { return s.server.body_bytes_held() == 0; }, kWait))
      << "a served body still counted";

  RawClient holder(s.port);
  const size_t held = kLimit * 3 / 4;
  ASSERT_TRUE(holder.Send(post(big, kBodyBytesUncounted + held)));
  ASSERT_TRUE(testkit::Eventually([&] { return s.server.body_bytes_held() == held; }, kWait))
      << "the half-sent body's bytes past the uncounted ones, counted";
  {
    RawClient c(s.port);
    const size_t n = kBodyBytesUncounted + kLimit / 2;
    ASSERT_TRUE(c.Send(post(n, n)));
    answer(c, 503, 0, "a second large body with no room");
  }
  {
    RawClient c(s.port);
    ASSERT_TRUE(c.Send(post(1000, 1000)));
    answer(c, 200, 1000, "a small body beside the held one");
  }
  ASSERT_TRUE(holder.Send(std::string(big - kBodyBytesUncounted - held, 'x')));
  answer(holder, 200, big, "the held body, finished");
  ASSERT_TRUE(testkit::Eventually([&] { return s.server.body_bytes_held() == 0; }, kWait))
      << "the finished body still counted";
  {
    RawClient c(s.port);
    const size_t n = kBodyBytesUncounted + kLimit / 2;
    ASSERT_TRUE(c.Send(post(n, n)));
    answer(c, 200, n, "a large body once the room came back");
  }
}

TEST(HttpServer, AnswersExpectContinueBeforeTheBody) {
  Running s(Echo);
  RawClient c(s.port);
  ASSERT_TRUE(
      c.Send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  auto cont = c.Read(kWait);
  ASSERT_TRUE(cont) << "no interim answer";
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(c.Send("data"));
  auto a = c.Read(kWait);
  ASSERT_TRUE(a) << "no final answer";
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "/p|data");

  // curl does the same dance for a large upload.
  if (!testkit::HaveProgram("curl")) GTEST_SKIP() << "curl not installed";
  testkit::TempDir dir;
  testkit::WriteFile(dir.path() / "big", std::string(100000, 'z'));
  auto r = testkit::Run({"curl", "-sS", "--data-binary", "@" + (dir.path() / "big").string(), "-H",
                         "Expect: 100-continue", "-o", "/dev/null", "-w", "%{http_code}",
                         "http://127.0.0.1:" + std::to_string(s.port) + "/up"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "200");
}

TEST(HttpServer, ConnectionPastTheCapWaitsUntilOneCloses) {
  ServerOptions opts;
  opts.max_connections = 2;
  Running s(Echo, opts);
  RawClient a(s.port), b(s.port);
  for (auto* c : {&a, &b}) {
    ASSERT_TRUE(c->Send(Get("/held")));
    ASSERT_TRUE(c->Read(kWait)) << "a connection within the cap is served";
  }
  // The third connection completes in the listen queue but is not taken: its request
  // stays unanswered while both others are open.
  RawClient third(s.port);
  ASSERT_TRUE(third.ok());
  ASSERT_TRUE(third.Send(Get("/third")));
  EXPECT_FALSE(third.Read(2s)) << "served past the cap";
  EXPECT_EQ(s.server.open_connections(), 2u);
  a.Close();
  auto ans = third.Read(kWait);
  ASSERT_TRUE(ans) << "not served after a connection closed";
  EXPECT_EQ(ans->body, "/third|");
}

// Each time limit on its own server, the rows side by side: a client that trickles its
// headers or its body, or sends nothing, is let go when its limit passes however long it
// would go on.
TEST(HttpServer, TimeoutsEndSlowAndSilentClients) {
  ServerOptions header, body, idle;
  header.header_timeout = 1s;
  body.read_timeout = 1s;
  idle.idle_timeout = 1s;
  struct Row {
    const char* name;
    ServerOptions options;
    std::string first;    // sent at once
    bool answered;        // `first` is a whole request, whose answer is read
    std::string trickle;  // then a byte of it every 200 ms while the connection lasts
  };
  const std::vector<Row> rows = {
      {"headers that trickle", header, "GET / HTTP/1.1\r\n", false,
       "X-Slow: " + std::string(1000, 'a')},
      {"a body that trickles", body, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n",
       false, std::string(1000, 'b')},
      {"a new connection that says nothing", idle, "", false, ""},
      {"a kept connection that asks nothing more", idle, Get("/"), true, ""},
  };
  std::vector<std::unique_ptr<Running>> servers;
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<std::jthread> tricklers;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    servers.push_back(std::make_unique<Running>(Echo, row.options));
    clients.push_back(std::make_unique<RawClient>(servers.back()->port));
    RawClient& c = *clients.back();
    ASSERT_TRUE(c.ok());
    if (!row.first.empty()) ASSERT_TRUE(c.Send(row.first));
    if (row.answered) ASSERT_TRUE(c.Read(kWait)) << "the request before the wait";
    tricklers.emplace_back([&c, bytes = row.trickle](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      for (char b : bytes) {
        std::unique_lock<std::mutex> lock(mu);
        if (cv.wait_for(lock, stop, 200ms, [] { return false; })) return;
        if (stop.stop_requested() || !c.Send(std::string(1, b))) return;
      }
    });
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_TRUE(clients[i]->ClosedWithin(kWait)) << "the connection outlived its limit";
  }
  for (auto& t : tricklers) t.request_stop();
}

// An address of this machine beyond loopback, which a connection to it also comes from.
std::optional<std::string> AddressBeyondLoopback() {
  auto ips = net::InterfaceIPs(net::IpFamily::kV4);
  if (!ips) return std::nullopt;
  for (const auto& ip : *ips) {
    if (!net::IsLoopbackHost(ip)) return ip;
  }
  return std::nullopt;
}

TEST(HttpServer, CallersBeyondLoopbackAreHeldToTheirShare) {
  auto far = AddressBeyondLoopback();
  if (!far) GTEST_SKIP() << "this machine has no address beyond loopback";
  struct Row {
    const char* name;
    size_t cap, per_address, reserve;
    size_t remote_served;  // of three remote connections
  };
  const std::vector<Row> rows = {
      {"a share per address", 6, 2, 0, 2},
      {"room kept for loopback", 4, 0, 2, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ServerOptions o;
    o.max_connections = row.cap;
    o.max_per_address = row.per_address;
    o.loopback_reserve = row.reserve;
    o.remote_body_limit = 100;
    Running s(Echo, o, {}, "0.0.0.0");
    std::vector<std::unique_ptr<RawClient>> remote;
    for (int i = 0; i < 3; ++i) {
      remote.push_back(std::make_unique<RawClient>(s.port, *far));
      ASSERT_TRUE(remote.back()->ok());
      ASSERT_TRUE(remote.back()->Send(Get("/r" + std::to_string(i))));
    }
    for (size_t i = 0; i < remote.size(); ++i) {
      SCOPED_TRACE("remote connection " + std::to_string(i));
      if (i < row.remote_served) {
        auto a = remote[i]->Read(kWait);
        ASSERT_TRUE(a) << "a connection within the share is served";
        EXPECT_EQ(a->headers["x-remote"].rfind(*far + ":", 0), 0u) << a->headers["x-remote"];
      } else {
        EXPECT_TRUE(remote[i]->ClosedWithin(kWait)) << "a connection past the share was kept";
      }
    }
    EXPECT_EQ(s.server.refused_connections(), 3 - row.remote_served);
    // Local callers are served however many strangers connect.
    std::vector<std::unique_ptr<RawClient>> local;
    for (size_t i = 0; i < row.cap - row.remote_served; ++i) {
      local.push_back(std::make_unique<RawClient>(s.port));
      ASSERT_TRUE(local.back()->Send(Get("/l")));
      EXPECT_TRUE(local.back()->Read(kWait)) << "local caller " << i << " not served";
    }
    // A stranger's body is bounded, a local caller's is not.
    const std::string post =
        "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 200\r\n\r\n" + std::string(200, 'p');
    ASSERT_TRUE(remote[0]->Send(post));
    auto far_answer = remote[0]->Read(kWait);
    ASSERT_TRUE(far_answer) << "the remote body's answer";
    EXPECT_EQ(far_answer->status, 413);
    ASSERT_TRUE(local[0]->Send(post));
    auto near_answer = local[0]->Read(kWait);
    ASSERT_TRUE(near_answer) << "the local body's answer";
    EXPECT_EQ(near_answer->status, 200);
    // A freed slot of the share is taken again.
    remote[1]->Close();
    ASSERT_TRUE(
        testkit::Eventually([&] { return s.server.open_connections() < row.cap - 1; }, kWait))
        << "the closed connections were not let go";
    RawClient again(s.port, *far);
    ASSERT_TRUE(again.Send(Get("/again")));
    EXPECT_TRUE(again.Read(kWait)) << "not served once the share had room again";
  }
}

TEST(HttpServer, ShutdownRefusesNewConnectionsAndLeavesBusyOnesToFinish) {
  Gate gate;
  Running s([&](Response& res, const Request& req, const RequestInfo&) {
    if (req.target() == "/slow") gate.Pass();
    res.body() = "done";
  });
  RawClient idle(s.port), busy(s.port);
  ASSERT_TRUE(idle.Send(Get("/")));
  ASSERT_TRUE(idle.Read(kWait)) << "idle connection's first answer";
  ASSERT_TRUE(busy.Send(Get("/slow")));
  ASSERT_TRUE(gate.WaitForWaiting(1)) << "slow request never reached the handler";

  auto t0 = std::chrono::steady_clock::now();
  s.server.Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "Shutdown waited for a request";
  auto served = s.ServeResult(kWait);
  ASSERT_TRUE(served) << "Serve did not return";
  EXPECT_TRUE(served->Is(kErrServerClosed)) << served->message();
  EXPECT_TRUE(idle.ClosedWithin(kWait)) << "idle connection left open";
  RawClient late(s.port);
  EXPECT_FALSE(late.ok()) << "a new connection was taken after shutdown";

  gate.Open();
  auto a = busy.Read(kWait);
  ASSERT_TRUE(a) << "busy request lost its answer";
  EXPECT_EQ(a->body, "done");
  EXPECT_EQ(a->headers["connection"], "close");
  EXPECT_TRUE(busy.ClosedWithin(kWait));
  s.server.Stop();
  EXPECT_EQ(s.server.open_connections(), 0u);
}

// An upgrade hook serving "/ws" as a line echo: each line read comes back upper-cased.
bool LineEcho(Upgrade& up) {
  if (up.req.target() != "/ws") return false;
  auto ws = AcceptWebSocket(up);
  if (!ws) return true;
  std::string line;
  uint8_t b[256];
  for (;;) {
    auto n = (*ws)->Read(b);
    if (!n || *n == 0) return true;
    for (size_t i = 0; i < *n; ++i) {
      line += static_cast<char>(std::toupper(b[i]));
      if (b[i] == '\n') {
        if (!(*ws)->Write(line)) return true;
        line.clear();
      }
    }
  }
}

TEST(HttpServer, WebSocketHookServesAnIndependentClient) {
  std::string python = http::testclient::PythonWithWebsockets();
  if (python.empty()) GTEST_SKIP() << "python3-websockets not installed";
  Running s(Echo, {}, LineEcho);
  // A message split across frames and two lines in one message; a ping answered; a
  // clean close. Plain requests on other paths still reach the handler.
  const std::string script = R"PY(
import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1]) as ws:
        await ws.send(["ab", "c\n"])
        print("1", repr(await ws.recv()))
        await ws.send("x\ny\n")
        got = ""
        while got.count("\n") < 2:
            got += await ws.recv()
        print("2", repr(got))
        await asyncio.wait_for(await ws.ping(), 30)
        print("3 pong")
asyncio.run(main())
)PY";
  auto r = testkit::Run({python, "-c", script, "ws://127.0.0.1:" + std::to_string(s.port) + "/ws"},
                        "", true);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "1 'ABC\\n'\n2 'X\\nY\\n'\n3 pong\n");

  RawClient c(s.port);
  ASSERT_TRUE(c.Send(Get("/other", "Upgrade: websocket\r\nConnection: Upgrade\r\n")));
  auto a = c.Read(kWait);
  ASSERT_TRUE(a) << "a declined upgrade must reach the handler";
  EXPECT_EQ(a->body, "/other|");
}

TEST(HttpServer, WebSocketRefusesBadHandshakesAndUnmaskedFrames) {
  Running s(Echo, {}, LineEcho);
  {
    SCOPED_TRACE("handshake without a key");
    RawClient c(s.port);
    ASSERT_TRUE(c.Send(
        Get("/ws", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n")));
    auto a = c.Read(kWait);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 400);
  }
  SCOPED_TRACE("unmasked client frame");
  RawClient c(s.port);
  // The key and its accept value are RFC 6455's own example.
  ASSERT_TRUE(
      c.Send(Get("/ws",
                 "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")));
  auto a = c.Read(kWait);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 101);
  EXPECT_EQ(a->headers["sec-websocket-accept"], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  ASSERT_TRUE(c.Send(std::string("\x81\x02hi", 4)));
  // The server answers with a close frame carrying 1002 and ends the connection.
  std::string got = c.pending();
  c.conn().SetReadDeadline(net::Clock::now() + kWait);
  while (got.size() < 4) {
    uint8_t b[16];
    auto n = c.conn().Read(b);
    ASSERT_TRUE(n && *n > 0) << "no close frame";
    got.append(reinterpret_cast<char*>(b), *n);
  }
  EXPECT_EQ(got.substr(0, 4), std::string("\x88\x02\x03\xea", 4));
  EXPECT_TRUE(c.ClosedWithin(kWait));
}

TEST(HttpServer, StopClosesUpgradedConnectionsAndJoins) {
  Running s(Echo, {}, LineEcho);
  RawClient c(s.port);
  ASSERT_TRUE(
      c.Send(Get("/ws",
                 "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")));
  ASSERT_TRUE(c.Read(kWait)) << "handshake";
  s.server.Stop();  // the hook is blocked reading; Stop must end it
  EXPECT_EQ(s.server.open_connections(), 0u);
  EXPECT_TRUE(c.ClosedWithin(kWait));
}

}  // namespace
}  // namespace corvex::http
