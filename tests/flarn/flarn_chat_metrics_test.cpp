// The relay node's chat rooms and metrics reporter as the program runs them: chat through the
// JSON-RPC API of a real flarn process, and its metrics reports, after a real ffmpeg RTMP
// publish, at a fake collector on 127.0.0.1 that protoc decodes.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "platform/testkit/testkit.h"
#include "relay/media/rtmp/server/server_test_util.h"
#include "relay/metrics/client/collector_test_util.h"
#include "tests/flarn/flarn_node_test_util.h"

namespace corvex::flarn_test {
namespace {

using relay::metrics::client::testutil::Collector;
using relay::metrics::client::testutil::ProtocDecode;

// Walks one node through a room's life in order: join, list, name, send, read back. Each step
// leans on the one before, since the line read back at the end carries the nickname set earlier
// and must be the room's only entry.
TEST(FlarnChat, RoomsThroughTheApi) {
  testkit::TempDir root;
  NodeSetup s;
  s.config = root.path() / "conf";
  Node node(s);
  auto status = node.WaitForStatus();
  ASSERT_TRUE(status.is_object()) << "step: the API answers\n" << node.log();
  const std::string peer = status["Network"]["NetworkID"].get<std::string>();

  // Call gives null when no answer came, and the const operator[] needs a key that exists, so the
  // object and "result" checks must come first.
  auto ok = [](const nlohmann::json& a) {
    return a.is_object() && a.contains("result") && a["result"].value("ok", false);
  };
  ASSERT_TRUE(ok(node.Call("ChatJoin", {{"channelID", "r1"}}))) << "step: ChatJoin";
  auto list = node.Call("ChatList");
  EXPECT_EQ(list["result"]["Rooms"], nlohmann::json::array({"r1"})) << list.dump();
  ASSERT_TRUE(ok(node.Call("ChatSetNickName", {{"nickname", "abc"}})));
  // A refused nickname must not replace the one in use: ChatGetName below still gives "abc." and
  // the peer ID.
  auto bad = node.Call("ChatSetNickName", {{"nickname", "Ab"}});
  EXPECT_TRUE(bad.contains("error")) << bad.dump();
  EXPECT_EQ(node.Call("ChatGetName")["result"]["name"], "abc." + peer);

  ASSERT_TRUE(ok(node.Call("ChatSend", {{"channelID", "r1"}, {"body", "hello"}})));
  // One character over the limit of 500.
  auto too_long = node.Call("ChatSend", {{"channelID", "r1"}, {"body", std::string(501, 'x')}});
  ASSERT_TRUE(too_long.contains("error")) << too_long.dump();
  // The spelling is the node's own text and is matched as it stands.
  EXPECT_NE(too_long.dump().find("Text cannot be longger than 500 characters"), std::string::npos)
      << too_long.dump();

  nlohmann::json results;
  // The answer to ChatSend does not promise that ChatGet shows the line yet, so this polls. A null
  // answer indexes to null, fails is_array and is asked again.
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        results = node.Call("ChatGet", {{"channelID", "r1"}, {"start", ""}})["result"]["results"];
        return results.is_array() && !results.empty();
      },
      60s))
      << "step: our line in the room\n"
      << node.log();
  // Exactly one entry also shows that the refused 501-character line never reached the room.
  ASSERT_EQ(results.size(), 1u) << results.dump();
  const auto& e = results[0];
  EXPECT_EQ(e["Body"], "hello");
  EXPECT_EQ(e["From"], "abc." + peer);
  EXPECT_EQ(e["ChannelID"], "r1");
  // 32 hex digits and 4 hyphens.
  EXPECT_EQ(e["UUID"].get<std::string>().size(), 36u);
  // regex_match must cover the whole string, so 2024-01-02T03:04:05Z passes and
  // 2024-01-02T03:04:05.6Z, with a fraction, does not.
  EXPECT_TRUE(std::regex_match(e["SentAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << e.dump();
  auto none = node.Call("ChatGet", {{"channelID", "never"}, {"start", ""}});
  EXPECT_NE(none.dump().find("Channel does not exist"), std::string::npos) << none.dump();
}

TEST(FlarnMetrics, PublishReachesTheCollector) {
  if (!testkit::HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  if (!testkit::HaveProgram("protoc")) GTEST_SKIP() << "protoc not installed";
  // Comes before the node, which needs its address in the environment, and so also outlives it.
  Collector collector;
  testkit::TempDir root;
  NodeSetup s;
  s.config = root.path() / "conf";
  // Node drops its default FLARN_REMOTE_METRICS=false in favour of the entry of the same name
  // here.
  s.env = {"FLARN_REMOTE_METRICS=true", "FLARN_REMOTE_METRICS_SERVER=" + collector.Addr(),
           "FLARN_REMOTE_METRICS_REPORT_INTERVAL_SECS=1"};
  Node node(s);
  auto status = node.WaitForStatus();
  ASSERT_TRUE(status.is_object()) << "step: the API answers\n" << node.log();
  const std::string peer = status["Network"]["NetworkID"].get<std::string>();
  // Three seconds span several of the one-second intervals, so silence means an idle node sends
  // nothing.
  EXPECT_FALSE(collector.WaitFor(1, 3s)) << "step: no report before any session";

  auto ffmpeg = relay::media::rtmp::server::FfmpegPublish(s.Rtmp("live/x"), 10);
  auto r = testkit::Run(ffmpeg, "", true);
  ASSERT_EQ(r.exit_code, 0) << "step: ffmpeg publishes: " << r.output << "\n" << node.log();

  // Reports keep coming every second; the one after the publish has ended holds the whole
  // session with its counted segments.
  std::string text;
  // An ended_at of -62135596800 marks a session still open, so such reports are passed over. The
  // text is kept before it is judged, so a timeout prints the last report decoded.
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        auto reports = collector.Reports();
        if (reports.empty()) return false;
        text = ProtocDecode(reports.back());
        return text.find("segments_count: ") != std::string::npos &&
               text.find("ended_at: -62135596800") == std::string::npos;
      },
      60s))
      << "step: a report of the ended publish session\n"
      << text;
  EXPECT_NE(text.find("network_id: \"" + peer + "\""), std::string::npos) << text;
  // The publish went to live/x, yet the report carries the node's own stream ID from its status.
  EXPECT_NE(text.find("stream_id: \"" + status["Publish"]["StreamID"].get<std::string>() + "\""),
            std::string::npos)
      << text;
  std::smatch m;
  // The match points into text, which must stay unchanged while m is read.
  ASSERT_TRUE(std::regex_search(text, m, std::regex("segments_count: (\\d+)"))) << text;
  EXPECT_GE(std::stoi(m[1].str()), 2) << text;
  EXPECT_NE(text.find("network_address: \"/ip4/"), std::string::npos) << text;
}

}  // namespace
}  // namespace corvex::flarn_test
