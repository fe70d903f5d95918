#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/http/local_server_test_util.h"
#include "platform/sentry/client.h"
#include "platform/sentry/dsn.h"
#include "platform/sentry/envelope.h"

namespace corvex::sentry {
namespace {

namespace bhttp = boost::beast::http;

Options WithDsn(std::string dsn, double traces = 0, std::string release = "") {
  Options o;
  o.dsn = std::move(dsn);
  o.traces_sample_rate = traces;
  o.release = std::move(release);
  return o;
}

TEST(ParseDsn, AcceptsCollectorUrlsAndRejectsTheRest) {
  struct Good {
    std::string text, envelope, shown;
  } good[] = {
      {"https://0123456789abcdef0123456789abcdef@o1.collector.example/42",
       "https://o1.collector.example/api/42/envelope/",
       "https://0123456789abcdef0123456789abcdef@o1.collector.example/42"},
      {"http://key:secret@127.0.0.1:9000/prefix/7/", "http://127.0.0.1:9000/prefix/api/7/envelope/",
       "http://key@127.0.0.1:9000/prefix/7"},
  };
  for (const auto& g : good) {
    SCOPED_TRACE(g.text);
    auto d = ParseDsn(g.text);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->EnvelopeUrl(), g.envelope);
    EXPECT_EQ(d->String(), g.shown);
  }
  for (const std::string bad :
       {"", "collector.example/1", "ftp://k@h/1", "https://h/1", "https://@h/1", "https://k@h",
        "https://k@h/", "https://k@h/abc", "https://k@/1"}) {
    SCOPED_TRACE(bad);
    auto d = ParseDsn(bad);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message().rfind("sentry: invalid DSN: ", 0), 0u);
  }
}

TEST(EncodeEnvelope, HeaderItemHeaderAndPayloadWithItsLength) {
  Event e;
  e.event_id = NewEventId();
  e.timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  e.exception_type = "Error";
  e.exception_value = "exit status 1 \xff";  // not UTF-8: must still encode
  auto dsn = ParseDsn("http://k@127.0.0.1:1/3");
  ASSERT_TRUE(dsn);
  std::string env = EncodeEnvelope(e, *dsn, e.timestamp);

  std::vector<std::string> lines;
  for (size_t pos = 0; pos < env.size();) {
    size_t nl = env.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << "every line ends in a line feed";
    lines.push_back(env.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), 3u);
  auto header = nlohmann::json::parse(lines[0]);
  auto item = nlohmann::json::parse(lines[1]);
  auto event = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(header["event_id"], e.event_id);
  EXPECT_EQ(header["dsn"], "http://k@127.0.0.1:1/3");
  EXPECT_EQ(header["sent_at"], "2023-11-14T22:13:20.000000Z");
  EXPECT_EQ(item["type"], "event");
  EXPECT_EQ(item["length"], lines[2].size());
  EXPECT_EQ(event["event_id"], e.event_id);
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["exception"]["values"][0]["type"], "Error");
  EXPECT_EQ(event["exception"]["values"][0]["value"].get<std::string>().rfind("exit status 1 ", 0),
            0u);
  EXPECT_EQ(e.event_id.size(), 32u);
  EXPECT_EQ(e.event_id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// A collector that records what reaches it, and can hold its answers back.
struct Collector {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> bodies, targets, auths, types;
  bool hold = false;

  http::Handler Handler() {
    return [this](http::Response& res, const http::Request& req, const http::RequestInfo&) {
      std::unique_lock lock(mu);
      bodies.push_back(req.body());
      targets.push_back(std::string(req.target()));
      auths.push_back(std::string(req["X-Sentry-Auth"]));
      types.push_back(std::string(req[bhttp::field::content_type]));
      cv.notify_all();
      cv.wait(lock, [&] { return !hold; });
      res.result(bhttp::status::ok);
      res.body() = "{}";
    };
  }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
};

TEST(Client, SendsOneEnvelopePerReportToTheEndpoint) {
  Collector col;
  http::testutil::LocalServer server(col.Handler());
  ASSERT_TRUE((server.port() != 0));
  auto client = Client::Create(WithDsn(
      "http://abc@127.0.0.1:" + std::to_string(server.port()) + "/5", 0.05, "ruskel@0.0.1"));
  ASSERT_TRUE(client) << client.error().message();
  std::string id = (*client)->CaptureError(Error("install failed: exit status 1"));
  ASSERT_EQ(id.size(), 32u);
  ASSERT_TRUE((*client)->Flush(std::chrono::seconds(30))) << "the report was not delivered";

  std::lock_guard lock(col.mu);
  ASSERT_EQ(col.bodies.size(), 1u);
  EXPECT_EQ(col.targets[0], "/api/5/envelope/");
  EXPECT_EQ(col.types[0], "application/x-sentry-envelope");
  EXPECT_NE(col.auths[0].find("sentry_key=abc"), std::string::npos) << col.auths[0];
  EXPECT_NE(col.auths[0].find("sentry_version=7"), std::string::npos) << col.auths[0];
  auto payload = col.bodies[0].substr(col.bodies[0].find('\n', col.bodies[0].find('\n') + 1) + 1);
  auto event = nlohmann::json::parse(payload);
  EXPECT_EQ(event["event_id"], id);
  EXPECT_EQ(event["release"], "ruskel@0.0.1");
  EXPECT_EQ(event["exception"]["values"][0]["value"], "install failed: exit status 1");
}

TEST(Client, FlushIsBoundedAndAFullQueueDropsReports) {
  Collector col;
  col.hold = true;
  http::testutil::LocalServer server(col.Handler());
  ASSERT_TRUE((server.port() != 0));
  auto client =
      Client::Create(WithDsn("http://abc@127.0.0.1:" + std::to_string(server.port()) + "/5"));
  ASSERT_TRUE(client);
  ASSERT_FALSE((*client)->CaptureError(Error("first")).empty());
  {
    std::unique_lock lock(col.mu);
    ASSERT_TRUE(col.cv.wait_for(lock, std::chrono::seconds(30), [&] {
      return !col.bodies.empty();
    })) << "the first report never reached the collector";
  }
  // The first report is in flight, held by the collector; the queue fills behind it.
  for (size_t i = 0; i < Client::kQueueSize; ++i)
    EXPECT_FALSE((*client)->CaptureError(Error("queued")).empty()) << i;
  EXPECT_TRUE((*client)->CaptureError(Error("one too many")).empty());
  EXPECT_FALSE((*client)->Flush(std::chrono::milliseconds(200)));
  col.Release();
  EXPECT_TRUE((*client)->Flush(std::chrono::seconds(60)));
  std::lock_guard lock(col.mu);
  EXPECT_EQ(col.bodies.size(), 1 + Client::kQueueSize);
}

TEST(Client, WithoutADsnNothingIsSentAndBadOptionsFail) {
  auto none = Client::Create({});
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->CaptureError(Error("x")), "");
  EXPECT_TRUE((*none)->Flush(std::chrono::milliseconds(1)));
  EXPECT_FALSE(Client::Create(WithDsn("not a dsn")));
  EXPECT_FALSE(Client::Create(WithDsn("http://k@h/1", 2)));
}

}  // namespace
}  // namespace corvex::sentry
