// The dispatcher and the pipe, with a scripted codec that needs no wire form.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <latch>
#include <mutex>
#include <thread>

#include "platform/rpc/client.h"
#include "platform/rpc/pipe.h"
#include "platform/rpc/server.h"
#include "platform/sync/work_queue.h"

namespace corvex::netrpc {
namespace {

struct Num {
  int64_t n = 0;
};
void from_json(const nlohmann::json& j, Num& v) { j.get_to(v.n); }
void to_json(nlohmann::json& j, const Num& v) { j = v.n; }

// Requests come from a list; responses are collected. A request whose argument is the
// text "bad" fails to decode.
class ScriptCodec : public ServerCodec {
 public:
  explicit ScriptCodec(std::vector<std::pair<std::string, nlohmann::json>> script)
      : script_(script.begin(), script.end()) {}

  Status ReadRequestHeader(Request* req) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (script_.empty()) return Fail(ErrEndOfStream);
    current_ = script_.front();
    script_.pop_front();
    req->service_method = current_.first;
    req->seq = ++seq_;
    return {};
  }
  Status ReadRequestBody(Value* arg) override {
    if (!arg) return {};
    if (current_.second == "bad") return Fail(std::string("cannot decode"));
    return arg->Decode(current_.second);
  }
  Status WriteResponse(const Response& resp, const Value* reply) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out = resp.error;
    if (out.empty()) out = reply ? reply->Encode()->dump() : "none";
    answers[resp.seq] = out;
    return {};
  }
  void Close() override { closed = true; }

  std::map<uint64_t, std::string> answers;
  bool closed = false;

 private:
  std::mutex mu_;
  std::deque<std::pair<std::string, nlohmann::json>> script_;
  std::pair<std::string, nlohmann::json> current_;
  uint64_t seq_ = 0;
};

TEST(ServerTest, RoutesAndReportsFailures) {
  Server server;
  Service svc;
  svc.Method<Num, Num>("Double", [](const Num& a, Num* r) -> Status {
    r->n = 2 * a.n;
    return {};
  });
  svc.Method<Num, Num>("Refuse",
                       [](const Num&, Num*) -> Status { return Fail(std::string("refused")); });
  ASSERT_TRUE(server.Register("math", std::move(svc)));
  auto dup = server.Register("math", Service());
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "rpc: service already defined: math");

  ScriptCodec codec({{"math.Double", 21},
                     {"Double", 1},
                     {"maths.Double", 1},
                     {"math.Triple", 1},
                     {"math.Refuse", 1},
                     {"math.Double", "bad"},
                     {"a.b.math.Double", 1},
                     {"math.Double", 4}});
  server.ServeCodec(codec);
  EXPECT_TRUE(codec.closed);
  std::map<uint64_t, std::string> want = {
      {1, "42"},
      {2, "rpc: service/method request ill-formed: Double"},
      {3, "rpc: can't find service maths.Double"},
      {4, "rpc: can't find method math.Triple"},
      {5, "refused"},
      {6, "cannot decode"},
      {7, "rpc: can't find service a.b.math.Double"},  // the name splits at its last dot
      {8, "8"},
  };
  EXPECT_EQ(codec.answers, want);

  // ServeRequest answers one request on this thread.
  ScriptCodec one({{"math.Double", 5}, {"math.Double", 6}});
  ASSERT_TRUE(server.ServeRequest(one));
  EXPECT_EQ(one.answers, (std::map<uint64_t, std::string>{{1, "10"}}));
  EXPECT_FALSE(one.closed);
}

TEST(ServerTest, BoundsTheCallsOfOneConnection) {
  Server server;
  std::atomic<int> running{0}, peak{0};
  Service svc;
  svc.Method<Num, Num>("Slow", [&](const Num&, Num*) -> Status {
    int now = ++running;
    int p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --running;
    return {};
  });
  ASSERT_TRUE(server.Register("s", std::move(svc)));
  std::vector<std::pair<std::string, nlohmann::json>> script(400, {"s.Slow", 0});
  ScriptCodec codec(script);
  server.ServeCodec(codec);
  EXPECT_EQ(codec.answers.size(), 400u);
  EXPECT_LE(peak.load(), Server::kMaxCallsPerConnection);
  EXPECT_GT(peak.load(), 1);  // and they do run in parallel
}

// A runner that refuses a call, now or by discarding it later, leaves no caller waiting:
// such calls are answered with kErrBusy, and the connection still ends.
TEST(ServerTest, CallsTheRunnerDoesNotRunAreAnsweredBusy) {
  Server server;
  std::latch started(1), release(1);
  Service svc;
  svc.Method<Num, Num>("Hold", [&](const Num&, Num*) -> Status {
    started.count_down();
    release.wait();
    return {};
  });
  ASSERT_TRUE(server.Register("s", std::move(svc)));
  sync::WorkQueue queue(1, 1);
  ASSERT_TRUE(queue.Start());
  std::vector<std::pair<std::string, nlohmann::json>> script(5, {"s.Hold", 0});
  ScriptCodec codec(script);
  std::jthread serving([&] {
    server.ServeCodec(codec,
                      [&](std::function<void()> call) { return queue.TrySubmit(std::move(call)); });
  });
  started.wait();
  queue.Stop();  // a call waiting in the backlog is dropped unrun
  release.count_down();
  serving.join();
  EXPECT_TRUE(codec.closed);
  std::map<std::string, int> by_answer;
  for (const auto& [seq, answer] : codec.answers) by_answer[answer]++;
  EXPECT_EQ(by_answer, (std::map<std::string, int>{{"0", 1}, {kErrBusy.message(), 4}}));
  queue.Wait();
}

// A client codec whose writes fail and whose reading waits, as on a connection the other
// side dropped before the client's reader has noticed.
class BrokenWriteCodec : public ClientCodec {
 public:
  Status WriteRequest(const Request&, const nlohmann::json*) override {
    writes++;
    return Fail(std::string("websocket: Operation canceled"));
  }
  Status ReadResponseHeader(Response*) override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return Fail(ErrEndOfStream);
  }
  Status ReadResponseBody(Value*) override { return {}; }
  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  std::atomic<int> writes{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// A request that cannot be written ends the connection: that call fails with the write's
// text as a shutdown (it never left, so a caller may make it again on a new connection),
// and the next call is not written on the broken stream at all.
TEST(ClientTest, AFailedWriteShutsTheConnection) {
  auto owned = std::make_unique<BrokenWriteCodec>();
  BrokenWriteCodec* codec = owned.get();
  CodecClient client(std::move(owned));
  Status first = client.Call("a.B", nlohmann::json::array(), nullptr);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(ErrShutdown)) << first.error().message();
  EXPECT_EQ(first.error().message(), "websocket: Operation canceled");
  Status second = client.Call("a.B", nlohmann::json::array(), nullptr);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrShutdown)) << second.error().message();
  EXPECT_EQ(codec->writes.load(), 1) << "a request was written on the broken stream";
}

TEST(PipeTest, DuplexCloseAndBound) {
  auto [a, b] = NewPipe(8);
  ASSERT_TRUE(a->Write(std::string_view("hello")));
  // A write larger than the buffer blocks until the other end reads.
  std::jthread writer([&, a = a] { ASSERT_TRUE(a->Write(std::string_view(" world, longer"))); });
  std::string got;
  uint8_t buf[4];
  while (got.size() < 19) {
    auto n = b->Read(buf);
    ASSERT_TRUE(n);
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  writer.join();
  EXPECT_EQ(got, "hello world, longer");

  ASSERT_TRUE(b->Write(std::string_view("bye")));
  b->Close();
  // What was written before the close is still read, then the end of the stream.
  auto n = a->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "bye");
  n = a->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_FALSE(a->Write(std::string_view("x")));
  EXPECT_FALSE(b->Read(buf));
}

}  // namespace
}  // namespace corvex::netrpc
