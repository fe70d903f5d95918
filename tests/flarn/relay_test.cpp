// Two flarn processes on 127.0.0.1: a broadcaster (ffmpeg) publishes over RTMP into the
// first, and the second, which knows the first only as its bootstrap peer, serves the
// stream on its HLS route to a player (ffprobe). Both report to one fake stream directory,
// which sees the first node's publish session and the second node's joined stream: the
// media events reach the directory client in the running programs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "platform/http/client.h"
#include "platform/testkit/child_process.h"
#include "platform/testkit/testkit.h"
#include "relay/dozize/client/dozize_test_util.h"
#include "relay/dozize/proto/message.h"
#include "relay/media/rtmp/server/server_test_util.h"
#include "tests/flarn/flarn_node_test_util.h"

namespace corvex::flarn_test {
namespace {

using ::testing::HasSubstr;

TEST(FlarnRelay, AStreamPublishedIntoOneNodePlaysFromTheOthersHlsRoute) {
  for (const char* tool : {"ffmpeg", "ffprobe", "timeout"}) {
    if (!testkit::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  testkit::TempDir root;
  relay::dozize::client::testutil::FakeDirectory directory;
  const std::vector<std::string> report_to_directory = {
      "FLARN_REMOTE_DOZIZE=true", "FLARN_REMOTE_DOZIZE_SERVER=" + directory.Addr(),
      "FLARN_REMOTE_DOZIZE_REPORT_INTERVAL_SECS=5"};
  // (The fake keeps 64 requests: at one report per node every 5 seconds, the first minutes
  // of reports wait there until the end of the test reads them.)

  NodeSetup a_setup{.config = root.path() / "a", .env = report_to_directory};
  Node a(a_setup);
  const std::string stream = a.WaitForAddress();
  ASSERT_FALSE(stream.empty()) << "first node: no address\n" << a.log();
  auto a_status = a.WaitForStatus();
  ASSERT_TRUE(a_status.is_object()) << "first node: no status\n" << a.log();
  const std::string a_id = a_status["Network"]["NetworkID"];

  NodeSetup b_setup{.config = root.path() / "b", .env = report_to_directory};
  b_setup.bootstrap = "/ip4/127.0.0.1/tcp/" + std::to_string(a_setup.p2p_port) + "/ipfs/" + a_id;
  Node b(b_setup);
  ASSERT_TRUE(b.WaitForStatus().is_object()) << "second node: no status\n" << b.log();

  // The broadcaster runs for as long as the test needs it.
  testkit::ChildProcess broadcaster(
      {.argv = relay::media::rtmp::server::FfmpegPublish(a_setup.Rtmp("live/" + stream), 300)});
  {
    SCOPED_TRACE("the first node takes the publish");
    ASSERT_TRUE(testkit::Eventually(
        [&] {
          auto r = a.Call("StreamGetMyInfo");
          return r.is_object() && r["result"]["stream_info"]["Online"] == true;
        },
        60s))
        << "the first node never showed its stream online\n"
        << a.log();
  }

  const std::string playlist = b_setup.Http("/stream/" + stream + ".m3u8");
  std::string body;
  {
    SCOPED_TRACE("the second node's playlist");
    // The route joins the stream and waits for its first segment; a playlist that is
    // not there yet answers 404, so ask again until one with segments comes.
    ASSERT_TRUE(testkit::Eventually(
        [&] {
          auto r = http::Get(playlist, {.timeout = 60s});
          if (!r || r->status != 200) return false;
          body = r->body;
          return body.find(".ts") != std::string::npos;
        },
        180s))
        << "no playlist with segments from the second node\nfirst:\n"
        << a.log() << "\nsecond:\n"
        << b.log();
    EXPECT_THAT(body, HasSubstr("#EXTM3U"));
  }
  {
    SCOPED_TRACE("a player reads the stream from the second node");
    auto probe = testkit::Run({"timeout", "120", "ffprobe", "-v", "error", "-show_entries",
                               "stream=codec_name", "-of", "csv=p=0", playlist},
                              "", true);
    EXPECT_EQ(probe.exit_code, 0) << probe.output;
    EXPECT_THAT(probe.output, HasSubstr("h264")) << probe.output;
  }
  {
    SCOPED_TRACE("the second node lists the joined stream");
    auto list = b.Call("StreamList");
    ASSERT_TRUE(list.is_object());
    ASSERT_EQ(list["result"]["entries"].size(), 1u) << list.dump();
    EXPECT_EQ(list["result"]["entries"][0]["StreamID"], stream);
    EXPECT_EQ(list["result"]["entries"][0]["Downloading"], true);
  }
  {
    SCOPED_TRACE("the directory heard of the publish and of the join");
    bool published = false, joined = false;
    for (auto end = std::chrono::steady_clock::now() + 120s;
         !(published && joined) && std::chrono::steady_clock::now() < end;) {
      auto raw = directory.NextRaw();
      if (!raw) break;
      relay::dozize::proto::DozizeMessageClient m;
      if (!m.Unmarshal(*raw)) continue;
      if (m.publish && m.publish->channel && m.publish->channel->stream_id == stream)
        published = true;
      if (m.join) {
        for (const auto& id : m.join->stream_id) joined = joined || id == stream;
      }
    }
    EXPECT_TRUE(published) << "no publish report for " << stream;
    EXPECT_TRUE(joined) << "no report of the second node joining " << stream;
  }
  broadcaster.Signal(SIGKILL);
}

}  // namespace
}  // namespace corvex::flarn_test
