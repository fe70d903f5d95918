/*
 * Runs Send and GetStream against an in-process LocalServer and checks multipart framing on
 * strings built in memory. Echo records the request it was handed in a Seen and picks its reply by
 * target, so a test can compare what the server received with what the client gave back. The
 * transport-failure and multipart tests start no server.
 */
#include "platform/http/request.h"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/http/local_server_test_util.h"
#include "platform/http/multipart.h"

namespace corvex::http {
namespace {

namespace bhttp = boost::beast::http;
using testing_util::LocalServer;

// Echo writes the strings and the test body reads them, both under mu, so the two may run on
// different threads.
struct Seen {
  std::mutex mu;
  std::string method, target, content_type, body;
};

// The handler keeps the bare pointer, so the Seen must outlive the server. The tests declare it
// first, which destroys it last.
Handler Echo(Seen* seen) {
  return [seen](Response& res, const Request& req, const RequestInfo&) {
    {
      // Recorded before the reply is filled in, so once Send has returned, the test reads the
      // values of its own request.
      std::lock_guard lock(seen->mu);
      seen->method = std::string(req.method_string());
      seen->target = std::string(req.target());
      seen->content_type = std::string(req[bhttp::field::content_type]);
      seen->body = req.body();
    }
    if (req.target() == "/missing") {
      res.result(bhttp::status::not_found);
      res.body() = "no such thing";
    } else if (req.target() == "/broken") {
      res.result(bhttp::status::internal_server_error);
      res.body() = "{\"error\":\"boom\"}";
    } else {
      res.result(bhttp::status::ok);
      res.body() = "hello " + std::string(req.method_string());
    }
  };
}

TEST(Send, EveryMethodReachesTheServerWithItsBodyAndAnyStatusIsAReply) {
  Seen seen;
  LocalServer server(Echo(&seen));
  ASSERT_TRUE(server.ok());
  struct Case {
    std::string method, path, body;
    long status;
    std::string status_text, reply;
  } cases[] = {
      {"GET", "/a", "", 200, "200 OK", "hello GET"},
      {"POST", "/b", "{\"x\":1}", 200, "200 OK", "hello POST"},
      {"PUT", "/c", "{\"y\":2}", 200, "200 OK", "hello PUT"},
      {"GET", "/broken", "", 500, "500 Internal Server Error", "{\"error\":\"boom\"}"},
      {"PUT", "/missing", "z", 404, "404 Not Found", "no such thing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = Send(c.method, server.url() + c.path, {{"Content-Type", "application/json"}}, c.body);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->status_text, c.status_text);
    EXPECT_EQ(r->body, c.reply);
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, c.path);
    EXPECT_EQ(seen.body, c.body);
    // The header is passed with GET as well, but its arrival is checked just for the methods that
    // carry a body here.
    if (c.method != "GET") {
      EXPECT_EQ(seen.content_type, "application/json");
    }
  }
}

TEST(Send, TransportFailuresNameTheMethodAndUrl) {
  // An empty URL, a scheme that is not spoken, and a port where no listener is expected.
  for (const std::string url : {"", "ftp://127.0.0.1/x", "http://127.0.0.1:1/"}) {
    SCOPED_TRACE(url);
    auto r = Send("PUT", url, {}, "");
    ASSERT_FALSE(r);
    // rfind from position 0 is a prefix test, which leaves libcurl's own wording of the reason
    // unpinned.
    EXPECT_EQ(r.error().message().rfind("http: PUT " + url + ": ", 0), 0u) << r.error().message();
  }
}

TEST(GetStream, TheHeadComesBeforeTheBodyAndCanRefuseIt) {
  Seen seen;
  LocalServer server(Echo(&seen));
  ASSERT_TRUE(server.ok());

  std::string events;
  // Both callbacks append to one string, so its text shows their order. Chunks get no separator,
  // so the result is the same however the body is split.
  auto ok = GetStream(server.url() + "/a",
                      {.on_head = [&](long status, const std::string& text) -> Status {
                         events += "head " + std::to_string(status) + " " + text + ";";
                         return {};
                       },
                       .on_body = [&](std::string_view chunk) -> Status {
                         events += std::string(chunk);
                         return {};
                       }});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(events, "head 200 200 OK;hello GET");

  std::string body;
  // The error from on_head must come back word for word, without the "http: GET" prefix that
  // transport failures carry.
  auto refused = GetStream(server.url() + "/missing",
                           {.on_head = [](long status, const std::string& text) -> Status {
                              if (status != 200) return Fail("refused " + text);
                              return {};
                            },
                            .on_body = [&](std::string_view chunk) -> Status {
                              body += chunk;
                              return {};
                            }});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refused 404 Not Found");
  EXPECT_EQ(body, "") << "no body byte may reach the sink after the head was refused";
}

TEST(MultipartBody, PartsAreFramedByTheBoundaryAndNamesCannotBreakTheirHeader) {
  MultipartBody form("XYZ");
  EXPECT_EQ(form.ContentType(), "multipart/form-data; boundary=XYZ");
  // The explicit length 4 keeps the zero byte, where a plain C string would end after "PK". In the
  // file name, the quote must come out escaped and the CR and LF dropped, or the name could end
  // its header line early.
  form.AddFile("file", "a\"b\r\nc.zip", std::string("PK\0\1", 4));
  form.AddField("note", "hi");
  std::string want =
      "--XYZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"a\\\"bc.zip\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n";
  want += std::string("PK\0\1", 4);
  want += "\r\n--XYZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n--XYZ--\r\n";
  EXPECT_EQ(form.Finish(), want);

  // Without a given boundary, two forms must each get their own.
  MultipartBody a, b;
  EXPECT_EQ(a.boundary().size(), 60u);
  EXPECT_NE(a.boundary(), b.boundary());
}

}  // namespace
}  // namespace corvex::http
