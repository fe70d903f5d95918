// The server codec over an in-memory stream: request rules, ids, parameters, errors,
// batches, ordering and the bounds on what a peer may send.
#include "chain/rpc/jsonrpc2/server_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "chain/rpc/jsonrpc2/service_test_util.h"
#include "platform/rpc/pipe.h"

namespace corvex::rpc::jsonrpc2 {
namespace {

using ::testing::HasSubstr;

const std::string kInvalidBody(kInvalidRequestResponse);
const std::string kParse(kParseErrorResponse);
const std::string kProbe =
    R"({"jsonrpc":"2.0","method":"ombrel.Echo","params":{"text":"probe"},"id":"probe"})";
// The echo reply writes skip_nimbar_node even when it is false. Replies are compared as whole
// texts, so member order and spacing count too.
const std::string kProbeReply =
    R"({"jsonrpc":"2.0","id":"probe","result":{"skip_nimbar_node":false,"text":"probe"}})";

// One served connection: the test writes to the client end and reads what comes back.
class Conn {
 public:
  // The service is registered before the serving thread starts, so the first request can already
  // find it. The test's own reader gets bounds far above the server's, so that a large batch
  // answer is not refused on this side.
  Conn() {
    testsvc::RegisterEcho(server_);
    auto [client, inner] = netrpc::NewPipe();
    client_ = client;
    reader_ = std::make_unique<ValueReader>(client_.get(), ReadLimits{size_t{1} << 30, 1 << 20});
    // The thread holds its own copy of the server's end of the pipe, and the codec lives on the
    // thread's stack, so it is gone once ServeCodec has returned. It points at server_, which is
    // declared before the thread and therefore destroyed after it.
    serving_ = std::jthread([this, inner = inner] {
      ServerCodec codec(inner, &server_);
      server_.ServeCodec(codec);
      served_ = true;
    });
  }
  ~Conn() {
    // Closing comes before joining: ServeCodec goes on reading until its stream ends, so a join on
    // an open connection would wait for good.
    client_->Close();
    serving_.join();
  }

  // The line feed matters for a bare number such as 5: until another byte or the end of the stream
  // comes, more digits could follow.
  Status Send(const std::string& text) { return client_->Write(text + "\n"); }
  // The next value the server wrote, or "<EOF>" when it closed the connection.
  std::string Recv() {
    std::string v;
    auto st = reader_->Next(&v);
    // Both failure forms start with an angle bracket, which no JSON value does, so a failure
    // cannot be mistaken for a reply.
    if (!st) return st.error().Is(netrpc::ErrEndOfStream) ? "<EOF>" : "<" + st.error().message() + ">";
    return v;
  }
  netrpc::Stream& client() { return *client_; }

 private:
  netrpc::Server server_;
  std::shared_ptr<netrpc::Stream> client_;
  std::unique_ptr<ValueReader> reader_;
  std::atomic<bool> served_{false};
  std::jthread serving_;
};

using testsvc::Call;

std::string Result(const std::string& id, bool skip, const std::string& text) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"skip_nimbar_node":)" +
         (skip ? "true" : "false") + R"(,"text":")" + text + "\"}}";
}

// The error is the full text of an error object, braces included.
std::string ErrorReply(const std::string& id, const std::string& error) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":)" + error + "}";
}

// One exchange. The batch tests use the same rows but do not read closes; there the probe follows
// each request, so the connection must stay open.
struct Case {
  const char* name;
  std::string request;
  std::string reply;  // empty: no reply at all
  bool closes;        // the server ends the connection after it
};

// The empty batch gets the same text as an invalid request by another route: the codec files it
// under the id null, and ReadRequestBody fails on the empty list. That is a failed call and not a
// failed header, so the connection goes on. The row with {not json} shows that braces alone do not
// make an error object: the text fails IsValidJson and travels as a message with -32000.
TEST(ServerCodecTest, SingleRequests) {
  const std::vector<Case> cases = {
      {"number id", Call(R"([{"text":"hi"}])", "7"), Result("7", false, "hi"), false},
      {"string id kept as sent", Call(R"([{"text":"s"}])", R"("a-\u0031")"),
       Result(R"("a-\u0031")", false, "s"), false},
      {"number id kept as sent", Call(R"([])", "1.50"), Result("1.50", false, ""), false},
      {"null id", Call(R"([])", "null"), Result("null", false, ""), false},
      {"positional", Call(R"([{"skip_nimbar_node":true}])"), Result("1", true, ""), false},
      {"named", Call(R"({"skip_nimbar_node":true})"), Result("1", true, ""), false},
      {"empty list leaves the record zero", Call("[]"), Result("1", false, ""), false},
      {"no params", Call(""), Result("1", false, ""), false},
      {"further elements ignored", Call(R"([{"text":"a"},5,"x"])"), Result("1", false, "a"), false},
      {"unknown members ignored", Call(R"({"text":"a","other":[1]})"), Result("1", false, "a"),
       false},
      {"null element leaves the record zero", Call("[null]"), Result("1", false, ""), false},
      {"html characters escaped", Call(R"({"text":"<a&b>"})"),
       Result("1", false, R"(\u003ca\u0026b\u003e)"), false},
      {"unknown method", Call("[]", "1", "ombrel.Nope"),
       ErrorReply("1", R"({"code":-32601,"message":"rpc: can't find method ombrel.Nope"})"), false},
      {"unknown service", Call("[]", "2", "nope.Echo"),
       ErrorReply("2", R"({"code":-32601,"message":"rpc: can't find service nope.Echo"})"), false},
      {"name without a dot", Call("[]", "3", "Echo"),
       ErrorReply("3",
                  R"({"code":-32601,"message":"rpc: service/method request ill-formed: Echo"})"),
       false},
      {"method error text", Call("[]", "4", "ombrel.Fail"),
       ErrorReply("4", R"({"code":-32000,"message":"wallet is locked"})"), false},
      {"method error object", Call("[]", "5", "ombrel.FailCoded"),
       ErrorReply("5", R"({"code":-32010,"message":"insufficient funds","data":{"need":5}})"),
       false},
      {"error text that only looks like an object", Call("[]", "6", "ombrel.FailBraces"),
       ErrorReply("6", R"({"code":-32000,"message":"{not json}"})"), false},
      {"a record's own text", Call("[]", "7", "ombrel.OwnText"),
       R"({"jsonrpc":"2.0","id":7,"result":{"b":1.50,"a":123456789012345678901234567890}})", false},
      {"notification", Call(R"([{"text":"n"}])", ""), "", false},
      {"notification of an unknown method", Call("[]", "", "x.y"), "", false},
      {"empty batch", "[]", kInvalidBody, false},
      // Invalid requests end a stream connection.
      {"boolean id", Call("[]", "true"), kInvalidBody, true},
      {"object id", Call("[]", "{}"), kInvalidBody, true},
      {"array id", Call("[]", "[1]"), kInvalidBody, true},
      {"version 1.0", R"({"jsonrpc":"1.0","method":"ombrel.Echo","id":1})", kInvalidBody, true},
      {"missing version", R"({"method":"ombrel.Echo","id":1})", kInvalidBody, true},
      {"missing method", R"({"jsonrpc":"2.0","id":1})", kInvalidBody, true},
      {"null method", R"({"jsonrpc":"2.0","method":null,"id":1})", kInvalidBody, true},
      {"method not a text", R"({"jsonrpc":"2.0","method":5,"id":1})", kInvalidBody, true},
      {"fifth member", R"({"jsonrpc":"2.0","method":"a.b","params":[],"id":1,"x":1})", kInvalidBody,
       true},
      {"third member not id or params", R"({"jsonrpc":"2.0","method":"a.b","ID":1})", kInvalidBody,
       true},
      {"params a text", Call(R"("x")"), kInvalidBody, true},
      {"params null", Call("null"), kInvalidBody, true},
      {"not an object", "5", kInvalidBody, true},
      {"a string", R"("ombrel.Echo")", kInvalidBody, true},
      // Unreadable JSON ends it too.
      {"malformed", R"({"jsonrpc":"2.0",})", kParse, true},
      {"invalid UTF-8 in a string", "{\"jsonrpc\":\"2.0\",\"method\":\"a\xff\",\"id\":1}", kParse,
       true},
      {"overlong UTF-8", "{\"jsonrpc\":\"2.0\",\"method\":\"\xc0\xaf\",\"id\":1}", kParse, true},
      {"lone surrogate escape", R"({"jsonrpc":"2.0","method":"\ud800","id":1})", kParse, true},
      // A number beyond a double's range is unreadable wherever it stands.
      {"number out of range in params", Call(R"([{"text":"a","n":1e400}])"), kParse, true},
      {"number out of range as id", Call("[]", "12512e2670605"), kParse, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each row, since some rows end theirs.
    Conn conn;
    ASSERT_TRUE(conn.Send(c.request));
    if (!c.reply.empty()) {
      EXPECT_EQ(conn.Recv(), c.reply);
    }
    if (c.closes) {
      // The codec writes its answer first and then fails ReadRequestHeader, so the reply must
      // arrive before the end of the stream.
      EXPECT_EQ(conn.Recv(), "<EOF>");
    } else {
      // Nothing else was written: the next thing out is the probe's answer.
      ASSERT_TRUE(conn.Send(kProbe));
      EXPECT_EQ(conn.Recv(), kProbeReply);
    }
  }
}

TEST(ServerCodecTest, InvalidParamsCarryTheReaderText) {
  Conn conn;
  // The codec tries the first element, 5, as the record. When that fails it tries the whole list
  // as the named form, and the message sent back is from this second attempt. The complaint about
  // a missing object is therefore about the array, not about the 5.
  ASSERT_TRUE(conn.Send(Call("[5]", "\"p\"")));
  auto reply = nlohmann::json::parse(conn.Recv());
  EXPECT_EQ(reply["id"], "p");
  EXPECT_EQ(reply["error"]["code"], -32602);
  EXPECT_THAT(reply["error"]["message"].get<std::string>(), HasSubstr("type must be object"));

  // The same connection serves a second call, so bad parameters must not end it. An object skips
  // the positional attempt, and the message now concerns the member's type.
  ASSERT_TRUE(conn.Send(Call(R"({"text":5})", "2")));
  reply = nlohmann::json::parse(conn.Recv());
  EXPECT_EQ(reply["error"]["code"], -32602);
  EXPECT_THAT(reply["error"]["message"].get<std::string>(), HasSubstr("type must be string"));
}

// Replies stand in element order, and a notification leaves no gap: a call, a notification and the
// number 1 give two entries. With notifications alone the reply list is empty and WriteResponse
// writes nothing, not even []. A batch called by its name is answered by the bare array, so its
// own id 3 does not appear.
TEST(ServerCodecTest, Batches) {
  const std::string call1 = Call(R"([{"text":"one"}])", "1");
  const std::string note = Call(R"([{"text":"n"}])", "");
  const std::vector<Case> cases = {
      {"call, notification, number", "[" + call1 + "," + note + ",1]",
       "[" + Result("1", false, "one") + "," + kInvalidBody + "]", false},
      {"invalid elements keep their places", "[null," + call1 + ",\"x\"]",
       "[" + kInvalidBody + "," + Result("1", false, "one") + "," + kInvalidBody + "]", false},
      {"nested batch is an invalid element", "[[" + call1 + "]]", "[" + kInvalidBody + "]", false},
      {"notifications only", "[" + note + "," + note + "]", "", false},
      {"named batch call",
       R"({"jsonrpc":"2.0","method":"JSONRPC2.Batch","params":[)" + call1 + R"(],"id":3})",
       "[" + Result("1", false, "one") + "]", false},
      {"errors inside a batch", "[" + Call("[]", "7", "ombrel.Fail") + "]",
       "[" + ErrorReply("7", R"({"code":-32000,"message":"wallet is locked"})") + "]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn;
    ASSERT_TRUE(conn.Send(c.request));
    if (!c.reply.empty()) {
      EXPECT_EQ(conn.Recv(), c.reply);
    }
    ASSERT_TRUE(conn.Send(kProbe));
    EXPECT_EQ(conn.Recv(), kProbeReply);
  }
}

TEST(ServerCodecTest, BatchElementsAreServedInTurnAndAnsweredInOrder) {
  Conn conn;
  // The slow element comes first on purpose. If replies were collected as parallel calls finished,
  // "fast" would overtake it, and the invalid 5 between them would come before both.
  ASSERT_TRUE(conn.Send("[" + Call(R"({"text":"slow","delay_ms":300})", "1") + ",5," +
                        Call(R"({"text":"fast"})", "2") + "]"));
  EXPECT_EQ(conn.Recv(), "[" + Result("1", false, "slow") + "," + kInvalidBody + "," +
                             Result("2", false, "fast") + "]");
}

// A batch costs what its bounds allow and no more: past either bound the answer is the
// invalid-request error alone, and the connection goes on.
TEST(ServerCodecTest, BatchesAreBounded) {
  // Joins n copies of an element with commas: three times "1" gives [1,1,1].
  auto batch_of = [](size_t n, const std::string& element) {
    std::string b = "[";
    for (size_t i = 0; i < n; ++i) b += (i ? "," : "") + element;
    return b + "]";
  };
  // Each answer carries the text back: a few thousand of them pass the answer's bound.
  const std::string big_text(kMaxBatchAnswerBytes / 1000, 'x');
  // The text has 8388608 / 1000 = 8388 characters, so a thousand of them alone stay 608 bytes
  // below the answer bound. The 70 bytes of JSON around each text carry the sum past it, to about
  // 8.46 million.
  const std::string big_echo = Call(R"({"text":")" + big_text + R"("})", "1");
  // The large requests must stay below the reader's 16 MiB bound, or they would end in a parse
  // error before the batch bounds are looked at. The row with 4194304 elements takes two bytes for
  // each, about 8 MiB, and the thousand big echoes take little more. A batch inside a batch counts
  // as one invalid element, so its answer is an array with one entry.
  const std::vector<Case> cases = {
      {"elements at the bound", batch_of(kMaxBatchElements, "1"),
       batch_of(kMaxBatchElements, kInvalidBody), false},
      {"one element past the bound", batch_of(kMaxBatchElements + 1, "1"), kInvalidBody, false},
      {"millions of elements", batch_of(size_t{4} << 20, "1"), kInvalidBody, false},
      {"answers past their bound", batch_of(kMaxBatchElements, big_echo), kInvalidBody, false},
      {"a batch call inside a batch",
       "[" + std::string(R"({"jsonrpc":"2.0","method":"JSONRPC2.Batch","params":[)") +
           Call("[]", "1") + R"(],"id":2})" + "]",
       "[" + kInvalidBody + "]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn;
    ASSERT_TRUE(conn.Send(c.request));
    EXPECT_EQ(conn.Recv(), c.reply);
    ASSERT_TRUE(conn.Send(kProbe));
    EXPECT_EQ(conn.Recv(), kProbeReply);
  }
}

TEST(ServerCodecTest, CallsOfOneConnectionRunInParallel) {
  Conn conn;
  // Twenty calls that each take 200 ms: answered in far less than their sum, and each
  // with its own id.
  auto start = std::chrono::steady_clock::now();
  std::string all;
  // The calls go out in a single write with the ids 0 to 19, so the server has them all at hand
  // from the start.
  for (int i = 0; i < 20; ++i) all += Call(R"({"delay_ms":200})", std::to_string(i)) + "\n";
  ASSERT_TRUE(conn.client().Write(all));
  std::vector<int> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(nlohmann::json::parse(conn.Recv())["id"]);
  // One after another the calls would need at least 20 times 200 ms, which is 4 s, so finishing
  // within 3 s takes some overlap. The margin above 200 ms leaves room for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // Answers come in the order the calls finish. Sorted, the ids must be exactly 0 to 19, which
  // also shows that none was lost or answered twice.
  std::sort(ids.begin(), ids.end());
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ids[i], i);
}

TEST(ServerCodecTest, RequestsMayArriveInPieces) {
  Conn conn;
  // Nothing separates the two requests and nothing follows the second: the closing brace completes
  // an object, so the reader needs no line feed to hand it on.
  std::string text = Call(R"({"text":"pieces"})", "12345") + Call("[]", "6");
  for (char c : text) ASSERT_TRUE(conn.client().Write(std::string(1, c)));
  // The two calls run in parallel, so their answers may come in either order.
  EXPECT_THAT(
      (std::vector<std::string>{conn.Recv(), conn.Recv()}),
      ::testing::UnorderedElementsAre(Result("12345", false, "pieces"), Result("6", false, "")));
}

// What a hostile peer sends gets a parse error and the connection ends, while the
// server holds no more than its bound in memory.
TEST(ServerCodecTest, HostileInputIsBounded) {
  {
    SCOPED_TRACE("deep nesting");
    Conn conn;
    // The server stops reading at its depth bound, so the rest of the write may fail.
    (void)conn.Send(R"({"jsonrpc":"2.0","method":"ombrel.Echo","id":1,"params":)" +
                    std::string(100000, '['));
    // The codec runs with the default depth of 256, and the request object itself takes one level
    // of it. Passing the bound is a reader failure like malformed JSON, so the peer sees the same
    // parse error.
    EXPECT_EQ(conn.Recv(), kParse);
    EXPECT_EQ(conn.Recv(), "<EOF>");
  }
  {
    SCOPED_TRACE("a string that never ends");
    Conn conn;
    ASSERT_TRUE(conn.Send(R"({"jsonrpc":"2.0","method":"ombrel.Echo","id":1,"params":[")"));
    // Keep writing 1 MiB pieces; the server must give up at its 16 MiB bound and close,
    // which makes a write fail long before 64 MiB have been sent.
    std::jthread writer([&] {
      std::string piece(1 << 20, 'a');
      for (int i = 0; i < 64; ++i) {
        if (!conn.client().Write(piece)) return;
      }
      ADD_FAILURE() << "the server took 64 MiB of one value";
    });
    EXPECT_EQ(conn.Recv(), kParse);
    EXPECT_EQ(conn.Recv(), "<EOF>");
  }
}

TEST(ServerCodecTest, WriteResponseRefusesAnUnknownSequenceNumber) {
  auto [a, b] = netrpc::NewPipe();
  netrpc::Server server;
  ServerCodec codec(b, &server);
  // No request has been read, so the codec remembers no id under 42. The lookup comes before the
  // reply is touched, which is why a null reply will do here. A second response to one number
  // would be refused in the same way, because the first one erases its entry.
  auto st = codec.WriteResponse(netrpc::Response{"ombrel.Echo", 42, ""}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid sequence number in response");
}

TEST(ServerCodecTest, ArgumentsReceiveTheCodecContext) {
  // The address of this object is the key and its value is not used. Being static, it keeps that
  // address for the whole run.
  static const char kKey = 0;
  netrpc::Server server;
  std::string seen;
  netrpc::Service svc;
  svc.Method<testsvc::EchoArgs, testsvc::EchoReply>(
      "Who", [&](const testsvc::EchoArgs& a, testsvc::EchoReply* r) -> Status {
        // A missing value is recorded as "none", so a lost context shows up as a failed comparison
        // and not as a null dereference.
        auto v = a.Context().Value(&kKey);
        seen = v ? *std::static_pointer_cast<const std::string>(v) : "none";
        return {};
      });
  ASSERT_TRUE(server.Register("ctx", std::move(svc)));
  auto [client, inner] = netrpc::NewPipe();
  // The codec hands this context to an argument record before it decodes the parameters, so a call
  // without parameters receives it too.
  netrpc::CallContext ctx = netrpc::CallContext().WithValue(&kKey, std::make_shared<const std::string>("conn-7"));
  std::jthread serving([&, inner = inner] {
    ServerCodec codec(inner, &server, ctx);
    server.ServeCodec(codec);
  });
  // Inside a batch too: its elements carry the connection's context.
  ASSERT_TRUE(client->Write("[" + Call("[]", "1", "ctx.Who") + "]\n"));
  ValueReader reader(client.get());
  std::string v;
  // The reply is written after the method has returned, so waiting for it ensures that seen has
  // been set by the serving thread before it is compared.
  ASSERT_TRUE(reader.Next(&v));
  EXPECT_EQ(seen, "conn-7");
  // Ends the stream so that ServeCodec returns; the jthread joins when it is destroyed and would
  // otherwise wait on an open connection.
  client->Close();
}

}  // namespace
}  // namespace corvex::rpc::jsonrpc2
