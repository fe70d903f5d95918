// The HTTP form of the codec over real sockets on 127.0.0.1, driven by curl and by the
// independent JSON-RPC clients in tests/interop (jayson over HTTP and websocket, ws).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/rpc/jsonrpc2/http_handler.h"
#include "chain/rpc/jsonrpc2/http_server_test_util.h"
#include "chain/rpc/jsonrpc2/service_test_util.h"
#include "platform/testkit/testkit.h"

namespace corvex::rpc::jsonrpc2 {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A std::string copy, so that the case table can build expected bodies from it with +.
const std::string kInvalid(kInvalidRequestResponse);

// One netrpc::Server stands behind both transports: plain requests reach it through handler_, and
// websocket connections to "/ws" get it directly. The server listens on a port the system picks,
// so tests ask http_ for its URL or port.
class HttpTest : public ::testing::Test {
 protected:
  // The lambda swaps the argument order: the test server passes request then response, ServeHTTP
  // takes response then request. http_ already accepts connections when the body registers the
  // methods, so a test must send nothing before construction ends.
  HttpTest()
      : handler_(&server_),
        http_([this](const HttpRequest& req, HttpResponse& res,
                     const std::string& remote) { handler_.ServeHTTP(res, req, remote); },
              &server_) {
    testsvc::RegisterEcho(server_);
  }

  // A status of 0 means that curl's output held no line feed, so nothing could be split from it;
  // no case expects 0.
  struct Answer {
    int status = 0;
    std::string content_type;
    std::string body;
  };

  // One exchange through curl. An empty content type sends no Content-Type header.
  Answer Curl(const std::string& method, const std::string& content_type, const std::string& body) {
    // The body travels through a file because the largest case, 17 MiB, is too long for a command
    // line. The directory has to outlive the Run call below, which reads the file.
    corvex::testkit::TempDir dir;
    auto file = dir.path() / "body";
    corvex::testkit::WriteFile(file, body);
    // A header name with nothing after its colon makes curl leave that header out. This gives the
    // case without a content type, and it stops curl from sending "Expect: 100-continue" with a
    // large body, which would make it wait for an interim reply that the test server never sends.
    // The -w format adds the status and content type after the body.
    std::vector<std::string> argv = {
        "curl", "-sS",
        "-X",   method,
        "-H",   "Content-Type:" + (content_type.empty() ? "" : " " + content_type),
        "-H",   "Expect:",
        "-w",   "\n%{http_code}|%{content_type}"};
    // --data-binary sends the file byte for byte, where plain -d would strip line feeds. A GET
    // goes out without a body.
    if (method != "GET") {
      argv.push_back("--data-binary");
      argv.push_back("@" + file.string());
    }
    argv.push_back(http_.url());
    auto r = corvex::testkit::Run(argv);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    Answer a;
    // The search runs from the end because the reply has line feeds of its own. For the output
    // "{...}\n\n200|application/json" the last one is the separator from -w, and the body keeps
    // the one the codec wrote.
    auto nl = r.output.rfind('\n');
    if (nl == std::string::npos) return a;
    a.body = r.output.substr(0, nl);
    std::string tail = r.output.substr(nl + 1);
    auto bar = tail.find('|');
    a.status = std::stoi(tail.substr(0, bar));
    a.content_type = tail.substr(bar + 1);
    return a;
  }

  // The order matters: members are destroyed in reverse, so http_ joins its connection threads
  // while the handler and server they call still exist.
  netrpc::Server server_;
  HttpHandler handler_;
  testsrv::TestHttpServer http_;
};

using testsvc::Call;

TEST_F(HttpTest, ExchangesThroughCurl) {
  if (!corvex::testkit::HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  const std::string json = "application/json";
  // An empty id argument makes the call a notification, which the cases below expect to go
  // unanswered.
  const std::string note = Call(R"([{"text":"n"}])", "");
  // Replies are compared as text, so member order and spacing count too.
  const std::string echo_one =
      R"({"jsonrpc":"2.0","id":1,"result":{"skip_nimbar_node":false,"text":"one"}})";
  // Only the method, the media type and the lack of anything to answer change the HTTP status;
  // broken JSON still gets 200 with the error in the body. In the mixed batch the notification
  // leaves no entry, so three elements give two replies. The oversized body, 17 << 20 characters
  // plus the call around it, stays under the test server's own 64 << 20 limit, so the refusal
  // comes from the codec and not from the HTTP parser.
  struct Case {
    const char* name;
    std::string method, content_type, body;
    int status;
    std::string reply;  // exact body, with the line feed the codec writes
  } cases[] = {
      {"GET", "GET", json, "", 405, ""},
      {"PUT", "PUT", json, Call("[]"), 405, ""},
      {"text/plain", "POST", "text/plain", Call("[]"), 415, ""},
      {"no content type", "POST", "", Call("[]"), 415, ""},
      {"unparsable content type", "POST", "application/json; charset", Call("[]"), 415, ""},
      {"charset parameter", "POST", "application/json; charset=utf-8", Call(R"([{"text":"one"}])"),
       200, echo_one + "\n"},
      {"upper-case media type", "POST", "Application/JSON", Call(R"([{"text":"one"}])"), 200,
       echo_one + "\n"},
      {"empty body", "POST", json, "", 200, std::string(kParseErrorResponse) + "\n"},
      {"notification", "POST", json, note, 204, ""},
      {"batch of notifications", "POST", json, "[" + note + "," + note + "]", 204, ""},
      {"batch [call, notification, 1]", "POST", json,
       "[" + Call(R"([{"text":"one"}])") + "," + note + ",1]", 200,
       "[" + echo_one + "," + kInvalid + "]\n"},
      {"unknown method", "POST", json, Call("[]", "\"u\"", "ombrel.GetNothing"), 200,
       R"({"jsonrpc":"2.0","id":"u","error":{"code":-32601,"message":"rpc: can't find method ombrel.GetNothing"}})"
       "\n"},
      {"invalid request", "POST", json, Call("[]", "true"), 200, kInvalid + "\n"},
      {"text after the value is ignored", "POST", json,
       Call(R"([{"text":"one"}])") + " trailing {garbage", 200, echo_one + "\n"},
      {"invalid UTF-8", "POST", json, "{\"jsonrpc\":\"2.0\",\"method\":\"\xe2\x28\xa1\",\"id\":1}",
       200, std::string(kParseErrorResponse) + "\n"},
      {"deep nesting", "POST", json, Call(std::string(5000, '[') + std::string(5000, ']')), 200,
       std::string(kParseErrorResponse) + "\n"},
      {"body over the size bound", "POST", json, Call("[\"" + std::string(17 << 20, 'x') + "\"]"),
       200, std::string(kParseErrorResponse) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Curl(c.method, c.content_type, c.body);
    EXPECT_EQ(a.status, c.status);
    // Holds for each row, including the 204, 405 and 415 replies whose body is empty.
    EXPECT_EQ(a.content_type, "application/json");
    EXPECT_EQ(a.body, c.reply);
  }

  // Invalid parameters: the code, the id and the reader's text.
  Answer a = Curl("POST", json, Call("[5]", "9"));
  auto reply = nlohmann::json::parse(a.body);
  EXPECT_EQ(reply["id"], 9);
  EXPECT_EQ(reply["error"]["code"], -32602);
  EXPECT_THAT(reply["error"]["message"].get<std::string>(), HasSubstr("type must be object"));

  // The method sees the HTTP request that carried its call.
  a = Curl("POST", json, Call("[]", "1", "ombrel.Remote"));
  reply = nlohmann::json::parse(a.body);
  // Only the address is fixed; the client's port after the colon changes from run to run.
  EXPECT_THAT(reply["result"]["remote"].get<std::string>(), StartsWith("127.0.0.1:"));
}

// The Node script gets the port as its argument and prints one JSON object per line, each naming
// its step. The checks run on those records after the script has ended.
TEST_F(HttpTest, IndependentClients) {
  if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "interop peers are not installed";
  auto r = corvex::testkit::RunNode("jsonrpc_client.mjs", {std::to_string(http_.port())});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::map<std::string, nlohmann::json> steps;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    // With exceptions turned off, a line that is not JSON comes back as a discarded value, and the
    // assertion can then show that line.
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    steps[j["step"]] = j;
  }

  // This compares parsed values, so member order does not matter here, unlike in the curl cases.
  EXPECT_EQ(steps["positional"]["response"]["result"],
            (nlohmann::json{{"skip_nimbar_node", true}, {"text", "positional"}}));
  EXPECT_EQ(steps["named"]["response"]["result"]["text"], "named <&>");
  EXPECT_EQ(steps["unknown_method"]["response"]["error"],
            (nlohmann::json{{"code", -32601}, {"message", "rpc: can't find method ombrel.Nope"}}));
  EXPECT_EQ(steps["invalid_params"]["code"], -32602);
  EXPECT_EQ(steps["method_error"]["error"],
            (nlohmann::json{
                {"code", -32010}, {"message", "insufficient funds"}, {"data", {{"need", 5}}}}));
  EXPECT_EQ(steps["notification"]["err"], nullptr);
  EXPECT_EQ(steps["notification"]["response"], nullptr);
  auto batch = steps["batch"]["responses"];
  ASSERT_EQ(batch.size(), 1u) << steps["batch"];
  EXPECT_EQ(batch[0]["id"], "b-1");
  EXPECT_EQ(batch[0]["result"]["text"], "b1");

  EXPECT_EQ(steps["ws_call"]["response"]["id"], "w-1");
  EXPECT_EQ(steps["ws_call"]["response"]["result"]["text"], "over ws");
  // WsStream sends each write as one text frame, so three frames mean three separate writes, and
  // their order is checked as well.
  auto frames = steps["ws_stream"]["frames"];
  ASSERT_EQ(frames.size(), 3u) << steps["ws_stream"];
  EXPECT_EQ(frames[0]["id"], 9);
  EXPECT_EQ(frames[0]["result"]["text"], "split");
  EXPECT_EQ(frames[1]["result"]["text"], "x1");
  EXPECT_EQ(frames[2]["result"]["text"], "x2");
}

// A media type comes back in lower case without its parameters, but the parameters must still be
// well formed. A missing "=", an empty parameter name, an open quote, a missing subtype or stray
// text each give an empty string.
TEST(MediaTypeTest, Forms) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"application/json", "application/json"},
      {"Application/JSON", "application/json"},
      {" application/json ; charset=utf-8", "application/json"},
      {"application/json;charset=\"utf-8\"", "application/json"},
      {"application/json; charset=utf-8; q=1", "application/json"},
      {"text/plain", "text/plain"},
      {"application/json; charset", ""},
      {"application/json; =utf-8", ""},
      {"application/json; charset=\"utf-8", ""},
      {"application", ""},
      {"application/", ""},
      {"", ""},
      {"application/json x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MediaType(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace corvex::rpc::jsonrpc2
