/*
 * Tests the HTTP client's free functions and its Session over real sockets on 127.0.0.1. Most
 * tests start an EchoServer, with its default echo handler or a lambda in its place, send requests
 * to its Url and compare the reply with what the handler built. Handlers run on the server's
 * threads, so state that a handler and a test both touch while one of them changes it sits behind
 * a mutex. What a handler captures by reference is declared before the server, whose destructor
 * stops it and joins its task before those objects go.
 */
#include "platform/http/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/local_server_test_util.h"
#include "platform/http/server.h"
#include "platform/net/tcp.h"
#include "platform/sync/task_group.h"
#include "platform/testkit/testkit.h"

namespace corvex::http {
namespace {

using namespace std::chrono_literals;

// Our server on 127.0.0.1 with a free port; the handler answers with what it was sent:
// the method, the path, the content type and the body.
class EchoServer : public testutil::LocalServer {
 public:
  // A handler given here replaces Echo whole: "/moved" and "/status/500" then mean nothing
  // special.
  explicit EchoServer(Handler handler = Echo) : LocalServer(std::move(handler)) {}

  static void Echo(Response& res, const Request& req, const RequestInfo&) {
    // The special paths change only the status and headers. The echo below is still written, so an
    // error answer can be checked by its first line too.
    if (req.target() == "/status/500") res.result(500);
    if (req.target() == "/moved") {
      res.result(302);
      // The location has no host, so the client must resolve it against the URL it asked for.
      res.set(boost::beast::http::field::location, "/there");
    }
    // Request line, content type and body, split by line feeds. A test cuts the first line with
    // find and the body with rfind, which works as long as the body sent has no line feed of its
    // own.
    res.body() = std::string(req.method_string()) + " " + std::string(req.target()) + "\n" +
                 std::string(req[boost::beast::http::field::content_type]) + "\n" + req.body();
  }
};

TEST(HttpClient, MethodsBodiesAndStatuses) {
  EchoServer s;
  struct Case {
    std::string method, path, body, want_first_line;
    long status;
  } cases[] = {
      {"GET", "/a?x=1", "", "GET /a?x=1", 200},
      {"POST", "/b", "{\"k\":1}", "POST /b", 200},
      {"PUT", "/c", "data", "PUT /c", 200},
      {"DELETE", "/d", "", "DELETE /d", 200},
      {"GET", "/status/500", "", "GET /status/500", 500},
  };
  // For "POST /b" the echo is "POST /b\ntext/plain\n{"k":1}": the first line feed is at 7 and the
  // last at 18, so the body check starts at 19.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = Send(c.method, s.Url(c.path),
                  {.headers = {{"Content-Type", "text/plain"}}, .body = c.body});
    // Holds for the 500 case as well: an error status is still a reply, and a failed result means
    // that no complete reply came.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body.substr(0, r->body.find('\n')), c.want_first_line);
    EXPECT_EQ(r->body.substr(r->body.rfind('\n') + 1), c.body);
  }
  auto post = Post(s.Url("/p"), {{"Content-Type", "application/json"}}, "[]");
  ASSERT_TRUE(post);
  // The whole echo is compared here, which shows that the caller's content type arrives unchanged.
  EXPECT_EQ(post->body, "POST /p\napplication/json\n[]");
  EXPECT_EQ(post->status_text, "200 OK");
  auto error = Get(s.Url("/status/500"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->status_text, "500 Internal Server Error");
  // Redirects are followed only when asked.
  auto stay = Get(s.Url("/moved"));
  ASSERT_TRUE(stay);
  EXPECT_EQ(stay->status, 302);
  // This makes two requests; status and body must come from the second, the echo of "/there".
  auto follow = Get(s.Url("/moved"), {.follow_redirects = true});
  ASSERT_TRUE(follow);
  EXPECT_EQ(follow->status, 200);
  EXPECT_EQ(follow->body.substr(0, follow->body.find('\n')), "GET /there");
}

TEST(HttpClient, StreamedBodyWithTheHeadFirst) {
  // 5 MiB, so that the body does not fit a single read and the count in `received` has to add up
  // over the pieces.
  std::string big(5 << 20, 'q');
  EchoServer s([&](Response& res, const Request& req, const RequestInfo&) {
    if (req.target() == "/missing") res.result(404);
    res.body() = req.target() == "/missing" ? "no" : big;
  });
  std::vector<std::string> events;
  size_t received = 0;
  // The callbacks hold `events` and `received` by reference, and the same options serve all three
  // requests of this test.
  RequestOptions streamed{.on_head =
                              [&](long status, const std::string& text) {
                                events.push_back(std::to_string(status) + " " + text);
                                return status == 200 ? Status{}
                                                     : Fail("refused " + std::to_string(status));
                              },
                          .on_body =
                              [&](std::string_view piece) {
                                // `received` is 0 only until the first bytes are counted, so
                                // "body" is recorded once however many pieces follow. Two events
                                // in this order prove that the head came before the body.
                                if (received == 0) events.push_back("body");
                                received += piece.size();
                                return Status{};
                              }};
  auto r = Get(s.Url("/big"), streamed);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(received, big.size());
  // With on_body set the bytes go to the callback alone and the reply's own body stays empty.
  EXPECT_TRUE(r->body.empty());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "200 200 OK");
  EXPECT_EQ(events[1], "body");
  // A refusing head ends the request with the callback's error, before any body.
  events.clear();
  // Both records start afresh, or the counts of the first request would hide a body piece
  // delivered after the refusal.
  received = 0;
  auto refused = Get(s.Url("/missing"), streamed);
  ASSERT_FALSE(refused);
  // The callback's error comes back as it was, without the "http: GET ..." prefix that transport
  // failures carry.
  EXPECT_EQ(refused.error().message(), "refused 404");
  EXPECT_EQ(received, 0u);
  // Download honours on_head too, and leaves no file behind.
  testkit::TempDir dir;
  // Without on_head a 404 counts as a successful download that returns its status; here the
  // callback's refusal turns it into a failure.
  auto dl = Download(s.Url("/missing"), dir.path() / "f", streamed);
  EXPECT_FALSE(dl);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "f"));
}

TEST(HttpClient, CancelledContextEndsARequest) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // The handler holds its answer until the test releases it. The 60 s limit keeps a broken test
  // from blocking for good.
  EchoServer slow([&](Response& res, const Request&, const RequestInfo&) {
    std::unique_lock lock(mu);
    // The predicate covers a release that comes before the wait starts, as well as spurious
    // wakeups.
    cv.wait_for(lock, 60s, [&] { return release; });
    res.body() = "late";
  });
  auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), 1s);
  auto started = std::chrono::steady_clock::now();
  auto r = Get(slow.Url("/"), {.ctx = &ctx});
  // Called only once the request has ended, so that the error checked below stems from the
  // deadline and not from this cancellation.
  cancel();
  {
    // The flag changes under the lock, so the handler cannot test it and then miss the
    // notification. The release comes before the first ASSERT on the result: an early return would
    // leave the handler waiting out its 60 s.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(sync::kErrDeadlineExceeded)) << r.error().message();
  // 30 s lies well above the 1 s deadline, for slow machines, and well below the handler's 60 s,
  // so waiting for the answer would fail the check.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(HttpClient, TransportFailuresAndTimeouts) {
  // A port that refuses: find one by listening and closing.
  uint16_t closed_port;
  {
    // Port 0 lets the system choose. The listener must be gone before the request is sent, since a
    // listening socket would take the connection instead of refusing it; the block ends its life.
    auto l = net::TcpListener::Listen({"127.0.0.1", 0});
    ASSERT_TRUE(l);
    closed_port = (*l)->addr().port;
  }
  auto refused = Get("http://127.0.0.1:" + std::to_string(closed_port) + "/");
  ASSERT_FALSE(refused);
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
  EXPECT_EQ(refused.error().message().rfind("http: GET http://127.0.0.1:", 0), 0u);

  // A server that never answers in time.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  EchoServer slow([&](Response& res, const Request&, const RequestInfo&) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 60s, [&] { return release; });
    res.body() = "late";
  });
  // The limit comes from the request's own timeout here, not from a context, and shows in the
  // message text.
  auto timed_out = Get(slow.Url("/"), {.timeout = 1s});
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(timed_out);
  EXPECT_NE(timed_out.error().message().find("Timeout"), std::string::npos)
      << timed_out.error().message();

  // A URL that is not HTTP must fail, even where the file it names exists.
  auto scheme = Get("file:///etc/passwd");
  EXPECT_FALSE(scheme);
}

TEST(HttpClient, ABodyThatBreaksOffIsABodyReadFailure) {
  testutil::CutShortServer cut;
  // Each request is redirected, either to the server that cuts its answer short or to port 1,
  // where nothing is expected to listen.
  EchoServer s([&](Response& res, const Request& req, const RequestInfo&) {
    res.result(302);
    res.set(boost::beast::http::field::location,
            req.target() == "/to-cut" ? cut.Url("/x") : "http://127.0.0.1:1/");
  });
  // `body_read` tells whether the error must be kErrBodyRead: true when the last answer's head
  // arrived and its body broke off (10 bytes of a promised 100). A redirect to a refusing port did
  // deliver a head, but not that of the last answer, so it is false there.
  struct Case {
    std::string name, url;
    bool follow, body_read;
  } cases[] = {
      {"the head, then less body than promised", cut.Url("/"), false, true},
      {"a redirect to an answer cut short", s.Url("/to-cut"), true, true},
      {"a redirect to a port that refuses", s.Url("/to-nowhere"), true, false},
      {"no answer at all", "http://127.0.0.1:1/", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Send("POST", c.url, {.body = "{}", .follow_redirects = c.follow});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Is(kErrBodyRead), c.body_read) << r.error().message();
    // The message names the URL that was asked for, also when the failure happened at a redirect's
    // target.
    EXPECT_EQ(r.error().message().rfind("http: POST " + c.url + ": ", 0), 0u)
        << r.error().message();
  }
}

TEST(HttpClient, MultipartFormCarriesFieldsAndFiles) {
  testkit::TempDir dir;
  auto file = dir.path() / "segment0.ts";
  std::string content(200000, '\0');
  // 7 is odd, so i * 7 modulo 256 runs through all 256 byte values, zero, CR and LF among them. A
  // transfer that treats the file as text would change the content.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the form reads it.
  std::ofstream(file, std::ios::binary) << content;
  EchoServer s;
  // One part of each kind: a plain value, a file read from disk, and a value in memory sent as if
  // it were a file.
  auto r = SendForm("PUT", s.Url("/upload"),
                    {{.name = "job", .value = "42"},
                     {.name = "input", .file = file},
                     {.name = "key",
                      .value = "k-bytes",
                      .filename = "enc.key",
                      .content_type = "application/octet-stream"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body.substr(0, r->body.find('\n')), "PUT /upload");
  EXPECT_NE(r->body.find("multipart/form-data; boundary="), std::string::npos);
  // A plain value carries neither a file name nor a content type: the blank line follows its name
  // directly.
  EXPECT_NE(r->body.find("Content-Disposition: form-data; name=\"job\"\r\n\r\n42\r\n"),
            std::string::npos);
  // Only the last component of the path is sent, not the folder.
  EXPECT_NE(r->body.find("name=\"input\"; filename=\"segment0.ts\""), std::string::npos);
  EXPECT_NE(r->body.find(content), std::string::npos);
  EXPECT_NE(r->body.find("name=\"key\"; filename=\"enc.key\"\r\nContent-Type: "
                         "application/octet-stream\r\n\r\nk-bytes\r\n"),
            std::string::npos);
  // Nothing was created at this path, so the form fails with an error of its own about reading the
  // file.
  auto missing = SendForm("POST", s.Url("/upload"), {{.name = "input", .file = dir.path() / "no"}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("cannot read"), std::string::npos);
}

TEST(HttpClient, DownloadWritesTheBodyAndRemovesAPartialFile) {
  testkit::TempDir dir;
  std::string big(3 << 20, 'z');
  EchoServer s([&](Response& res, const Request& req, const RequestInfo&) {
    if (req.target() == "/missing") res.result(404);
    res.body() = req.target() == "/missing" ? "not here" : big;
  });
  auto ok = Download(s.Url("/file"), dir.path() / "out");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, 200);
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "out"), big.size());
  auto missing = Download(s.Url("/missing"), dir.path() / "404");
  // An answer with an error status is a completed download, so callers must look at the returned
  // status.
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 404);
  // The parent folders do not exist and Download does not create them, so it must fail.
  auto bad_dest = Download(s.Url("/file"), dir.path() / "no" / "such" / "folder");
  EXPECT_FALSE(bad_dest);
  uint16_t closed_port;
  {
    auto l = net::TcpListener::Listen({"127.0.0.1", 0});
    ASSERT_TRUE(l);
    closed_port = (*l)->addr().port;
  }
  auto failed =
      Download("http://127.0.0.1:" + std::to_string(closed_port) + "/", dir.path() / "partial");
  EXPECT_FALSE(failed);
  // No answer came at all, and the destination must not be left behind as an empty file either.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "partial"));
}

TEST(HttpClient, ASessionKeepsItsConnectionButNoRequestsOptions) {
  testkit::TempDir dir;
  auto file = dir.path() / "part.bin";
  const std::string content(300000, 'p');
  std::ofstream(file, std::ios::binary) << content;
  const std::string big(2 << 20, 'd');
  std::mutex mu;
  std::vector<std::string> peers;  // the peer address of each request, in order
  EchoServer s([&](Response& res, const Request& req, const RequestInfo& info) {
    {
      // The lock covers only the record; the answer is built outside it.
      std::lock_guard lock(mu);
      peers.push_back(info.remote_address);
    }
    if (req.target() == "/file") {
      res.body() = big;
      return;
    }
    if (req.target() == "/close") res.set(boost::beast::http::field::connection, "close");
    // X-Test and the content type have lines of their own, so an option left over from an earlier
    // request shows up as a line that is not empty.
    res.body() = std::string(req.method_string()) + " " + std::string(req.target()) + "\n" +
                 std::string(req["X-Test"]) + "\n" +
                 std::string(req[boost::beast::http::field::content_type]) + "\n" + req.body();
  });
  // Returns the first three lines of an echo. It relies on the three line feeds the handler
  // writes: after a failed find, `at` would wrap to 0 and the search would begin again at the
  // start.
  auto lines = [](const std::string& body) {
    std::vector<std::string> out;
    for (size_t at = 0; out.size() < 3;) {
      size_t nl = body.find('\n', at);
      out.push_back(body.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  };

  Session session;
  // A form with a header of its own, then a plain GET: the second request carries
  // neither the form, its content type nor the header.
  auto form = session.SendForm("POST", s.Url("/form"), {{.name = "input", .file = file}},
                               {.headers = {{"X-Test", "1"}}});
  ASSERT_TRUE(form) << "form: " << form.error().message();
  EXPECT_EQ(lines(form->body)[1], "1");
  EXPECT_NE(form->body.find(content), std::string::npos);
  auto plain = session.Send("GET", s.Url("/plain"));
  ASSERT_TRUE(plain) << "plain GET: " << plain.error().message();
  EXPECT_EQ(plain->body, "GET /plain\n\n\n");
  // A download, and a streamed answer whose reader gives up: the session goes on.
  auto dl = session.Download(s.Url("/file"), dir.path() / "out");
  ASSERT_TRUE(dl) << "download: " << dl.error().message();
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "out"), big.size());
  // The reader refuses the first piece, which leaves most of the 2 MiB answer unread on the
  // connection.
  auto refused = session.Send(
      "GET", s.Url("/file"), {.on_body = [](std::string_view) -> Status { return Fail("enough"); }});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "enough");
  auto after_refusal = session.Send("POST", s.Url("/p"), {.body = "x"});
  ASSERT_TRUE(after_refusal) << "after a refused body: " << after_refusal.error().message();
  EXPECT_EQ(lines(after_refusal->body)[0], "POST /p");
  // An answer that closes its connection: the next request opens a new one.
  auto closing = session.Send("GET", s.Url("/close"));
  ASSERT_TRUE(closing) << "closing answer: " << closing.error().message();
  auto reopened = session.Send("GET", s.Url("/again"));
  ASSERT_TRUE(reopened) << "after the server closed: " << reopened.error().message();
  EXPECT_EQ(lines(reopened->body)[0], "GET /again");

  std::lock_guard lock(mu);
  // Seven requests were sent, and the indexes below need all seven entries. The address includes
  // the client's port, so equal entries mean a kept connection and different ones a new
  // connection.
  ASSERT_EQ(peers.size(), 7u);
  // The form, the GET, the download and the refused answer share the first connection;
  // the refused body ends it, so the POST after it opens a second, which the closing
  // answer shares; the request after that comes on a third.
  EXPECT_EQ(peers[1], peers[0]) << "the GET after the form used a new connection";
  EXPECT_EQ(peers[2], peers[0]) << "the download used a new connection";
  EXPECT_EQ(peers[3], peers[0]) << "the streamed GET used a new connection";
  EXPECT_NE(peers[4], peers[0]) << "a connection left in the middle of a body was used again";
  EXPECT_EQ(peers[5], peers[4]) << "the request after the refused body was not kept";
  EXPECT_NE(peers[6], peers[5]) << "a connection the server closed was used again";
}

}  // namespace
}  // namespace corvex::http
