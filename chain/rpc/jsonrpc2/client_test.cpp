// The client codec and Client: against our own server over a pipe, and against a
// scripted peer that answers with broken responses.
#include "chain/rpc/jsonrpc2/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "chain/rpc/jsonrpc2/server_codec.h"
#include "chain/rpc/jsonrpc2/service_test_util.h"
#include "platform/rpc/pipe.h"

namespace corvex::rpc::jsonrpc2 {
namespace {

using ::testing::HasSubstr;
using testsvc::EchoReply;

// Runs one client and one server over a single connection, so each step also shows that the steps
// before it left the connection usable. The server is declared before the serving thread: the
// jthread joins when destroyed, and only then does the server go.
TEST(ClientTest, CallsOurServer) {
  netrpc::Server server;
  testsvc::RegisterEcho(server);
  auto [a, b] = netrpc::NewPipe();
  std::jthread serving([&, b = b] {
    ServerCodec codec(b, &server);
    server.ServeCodec(codec);
  });
  auto client = NewClient(a);

  // The extra braces make params a list holding one record; the later Echo calls pass the record
  // itself. Both forms reach the method.
  auto r = client->Call<EchoReply>("ombrel.Echo", {{{"skip_nimbar_node", true}, {"text", "a"}}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->skip_nimbar_node);
  EXPECT_EQ(r->text, "a");

  // A method's error object comes back as the error text, and parses back.
  auto f = client->Call<EchoReply>("ombrel.FailCoded", nlohmann::json::array());
  ASSERT_FALSE(f);
  // The error text is the JSON of the error object, so its code and data survive the trip as text.
  auto e = ParseError(f.error().message());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, -32010);
  EXPECT_EQ(e->Data, (nlohmann::json{{"need", 5}}));
  // nullptr becomes JSON null, which is sent as no params at all.
  f = client->Call<EchoReply>("ombrel.Nope", nullptr);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(),
            R"({"code":-32601,"message":"rpc: can't find method ombrel.Nope"})");

  // Many calls at once from many threads each get their own answer.
  std::vector<std::jthread> threads;
  // Counted from all the threads at once, hence atomic. Assertions stay on the main thread, which
  // compares the total at the end.
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // The text is unique to each call, such as "3/17", so an answer handed to the wrong caller
        // would not match.
        std::string text = std::to_string(t) + "/" + std::to_string(i);
        auto r = client->Call<EchoReply>("ombrel.Echo", {{"text", text}});
        if (r && r->text == text) good++;
      }
    });
  }
  // Destroying the jthreads joins them, so the count is final before it is read: 8 threads of 25
  // calls make 200.
  threads.clear();
  EXPECT_EQ(good, 200);

  // Notify is answered by nothing; the next call still gets its own answer.
  ASSERT_TRUE(client->Notify("ombrel.Echo", {{"text", "n"}}));
  // If the server answered the notification, or the client waited for an answer to it, this call
  // would not go through cleanly.
  r = client->Call<EchoReply>("ombrel.Echo", {{"text", "after"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "after");

  // Params of a kind that is neither a list nor a record are refused before sending.
  auto bad = client->Call<EchoReply>("ombrel.Echo", 5);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("-32603"));

  // After the first Close, a call fails with ErrShutdown, and a second Close reports failure as
  // well.
  ASSERT_TRUE(client->Close());
  auto closed = client->Call<EchoReply>("ombrel.Echo", nlohmann::json::array());
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(netrpc::ErrShutdown));
  EXPECT_FALSE(client->Close());
}

// A peer that reads one request and answers with `reply`, with the request's id put
// where "$ID" stands.
void Answer(netrpc::Stream& peer, const std::string& reply) {
  ValueReader reader(&peer);
  std::string req;
  if (!reader.Next(&req)) return;
  // dump() gives the id as JSON text, so the number 0 goes into the reply as a bare 0.
  auto id = nlohmann::json::parse(req)["id"].dump();
  std::string text = reply;
  // Only the first "$ID" is replaced, 3 being its length. Replies without it, such as those with a
  // null or negative id, go out unchanged.
  if (auto at = text.find("$ID"); at != std::string::npos) text.replace(at, 3, id);
  (void)peer.Write(text + "\n");
}

// Each case gets a fresh pipe and client, since a broken response can end the connection. Most
// cases break a rule of the response form and must fail with "bad response: ". The last ones
// differ: text that is not JSON, an error with a null id, which reaches the call as it was sent,
// and a well-formed result that does not decode into EchoReply.
TEST(ClientTest, BrokenResponses) {
  struct Case {
    const char* name;
    std::string reply;
    std::string want;  // substring of the call's error
  } cases[] = {
      {"result and error",
       R"({"jsonrpc":"2.0","id":$ID,"result":1,"error":{"code":1,"message":"m"}})",
       "bad response: "},
      {"version 1.0", R"({"jsonrpc":"1.0","id":$ID,"result":1})", "bad response: "},
      {"no id", R"({"jsonrpc":"2.0","result":1})", "bad response: "},
      {"neither result nor error", R"({"jsonrpc":"2.0","id":$ID})", "bad response: "},
      {"extra member", R"({"jsonrpc":"2.0","id":$ID,"result":1,"x":2})", "bad response: "},
      {"null error", R"({"jsonrpc":"2.0","id":$ID,"error":null})", "bad response: "},
      {"error without message", R"({"jsonrpc":"2.0","id":$ID,"error":{"code":1}})",
       "bad response: "},
      {"error with a stray member",
       R"({"jsonrpc":"2.0","id":$ID,"error":{"code":1,"message":"m","x":1}})", "bad response: "},
      {"negative id", R"({"jsonrpc":"2.0","id":-1,"result":1})", "bad response: "},
      {"null id with a result", R"({"jsonrpc":"2.0","id":null,"result":1})", "bad response: "},
      {"not JSON",
       R"({"jsonrpc":)"
       "\x01",
       "-32603"},
      {"null id with an error fails the connection",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})",
       R"({"code":-32700,"message":"parse error"})"},
      {"result of the wrong type",
       R"({"jsonrpc":"2.0","id":$ID,"result":{"skip_nimbar_node":"yes","text":"t"}})",
       "some other Call failed to unmarshal Reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = netrpc::NewPipe();
    // The thread holds its own copy of the pipe's end and reads c by reference; it is joined at
    // the end of the loop body, while c is still alive.
    std::jthread peer([&, b = b] { Answer(*b, c.reply); });
    auto client = NewClient(a);
    auto r = client->Call<EchoReply>("ombrel.Echo", nlohmann::json::array());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(c.want));
    // The raw response sits inside the message string of a JSON error text, so its quotes appear
    // with a backslash before them.
    if (std::string(c.want) == "bad response: ") {
      // The raw text of the response follows.
      EXPECT_THAT(r.error().message(), HasSubstr("\\\"jsonrpc\\\""));
    }
    b->Close();
  }
}

// Go returns without waiting for the answer, which lets this one thread play the peer: it takes
// the request off the pipe, closes its end and then waits for the call.
TEST(ClientTest, PendingCallsFailWhenTheConnectionEnds) {
  auto [a, b] = netrpc::NewPipe();
  auto client = NewClient(a);
  auto call =
      client->Go("ombrel.Echo", nlohmann::json::array(), std::make_shared<netrpc::ValueOf<EchoReply>>());
  ValueReader reader(b.get());
  std::string req;
  // Reading the request first makes sure that the call is on its way, so the close hits a pending
  // call and not one still to be sent.
  ASSERT_TRUE(reader.Next(&req));
  // Call numbers start at 0, and 0 is still written as an id. An empty list is kept as
  // "params":[], unlike null.
  EXPECT_EQ(req, R"({"jsonrpc":"2.0","method":"ombrel.Echo","params":[],"id":0})");
  b->Close();
  auto st = call->Wait();
  ASSERT_FALSE(st);
  // A connection that ends with a call pending gives ErrUnexpectedEof, not the ErrShutdown of a
  // call made after Close.
  EXPECT_TRUE(st.error().Is(netrpc::ErrUnexpectedEof));
}

// Drives the codec without a Client, so the call numbers 3 and 4 are chosen by the test. All three
// texts are written before the first is read, on one thread, so the pipe has to hold them
// meanwhile.
TEST(ClientTest, RequestForm) {
  auto [a, b] = netrpc::NewPipe();
  ClientCodec codec(a);
  nlohmann::json named = {{"to", "<a&b>"}};
  ASSERT_TRUE(codec.WriteRequest(netrpc::Request{"corvex.GetAccount", 3}, &named));
  ASSERT_TRUE(codec.WriteRequest(netrpc::Request{"corvex.GetPeerURLs", 4}, nullptr));
  ASSERT_TRUE(codec.WriteNotification("corvex.Ping", nullptr));
  ValueReader reader(b.get());
  std::string v;
  ASSERT_TRUE(reader.Next(&v));
  // The strings are compared whole, which fixes the member order and the escapes as well as the
  // content. The reader hands back the text without its line feed.
  EXPECT_EQ(
      v,
      R"({"jsonrpc":"2.0","method":"corvex.GetAccount","params":{"to":"\u003ca\u0026b\u003e"},"id":3})");
  ASSERT_TRUE(reader.Next(&v));
  EXPECT_EQ(v, R"({"jsonrpc":"2.0","method":"corvex.GetPeerURLs","id":4})");
  ASSERT_TRUE(reader.Next(&v));
  EXPECT_EQ(v, R"({"jsonrpc":"2.0","method":"corvex.Ping"})");
}

}  // namespace
}  // namespace corvex::rpc::jsonrpc2
