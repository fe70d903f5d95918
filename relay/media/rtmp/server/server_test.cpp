// The RTMP server against real ffmpeg publishers on 127.0.0.1: one publisher at a time,
// segments out of the attached segmenter, the sweep of a silent publisher, and a publisher
// killed mid-stream.
#include "relay/media/rtmp/server/server.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "platform/testkit/child_process.h"
#include "platform/testkit/testkit.h"
#include "relay/media/rtmp/server/server_test_util.h"

namespace corvex::relay::media::rtmp::server {
namespace {

using namespace std::chrono_literals;
using corvex::testkit::ChildProcess;

bool HaveFfmpeg() { return corvex::testkit::HaveProgram("ffmpeg"); }

TEST(ServerTest, PublisherIsFiledUnderTheServerNameAndItsSegmentsCoverTheBroadcast) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  ServerRig rig("0xname");
  // The broadcaster asks for "abc"; the server files it under its own name.
  auto r = corvex::testkit::Run(FfmpegPublish(rig.Url("live/abc"), 6), "", true);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  ASSERT_TRUE(rig.WaitFor(30s, [&] { return rig.closed_.size() == 1; }))
      << "step: the close hook after ffmpeg ended\n"
      << rig.Dump();
  auto lock = rig.Lock();
  EXPECT_EQ(rig.accepted_.size(), 1u);
  EXPECT_TRUE(rig.HasLine("info: New RTMP publisher accepted: " + rig.Url("live/0xname")));
  EXPECT_TRUE(rig.HasLine("info: RTMP publisher closed: " + rig.Url("live/0xname")));
  // Key frames every second cut a 4-second segment; the segment in progress when the
  // broadcast ends is handed out too, before the close hook runs. Each segment spans its
  // first to its last packet, so the two together miss only a few frames of the 6 seconds
  // (the old loss was the whole last segment, 2 seconds here).
  ASSERT_EQ(rig.segments_.size(), 2u) << rig.Dump();
  int64_t total = 0;
  for (size_t i = 0; i < rig.segments_.size(); i++) {
    SCOPED_TRACE(i);
    const auto& seg = rig.segments_[i];
    EXPECT_EQ(seg.SeqNum, static_cast<int>(i + 1));
    EXPECT_TRUE(seg.Name.starts_with("/live/0xname/")) << seg.Name;
    ASSERT_GE(seg.Data.size(), 188u);
    EXPECT_EQ(seg.Data.size() % 188, 0u);
    EXPECT_EQ(seg.Data[0], 0x47);
    total += seg.Duration;
  }
  EXPECT_GE(rig.segments_[0].Duration, 3900);
  EXPECT_LE(rig.segments_[0].Duration, 4000);
  EXPECT_GE(total, 5800) << "the segments do not cover the broadcast";
  EXPECT_LE(total, 6000);
  lock.unlock();
  EXPECT_FALSE(rig.server().Active());
}

// Video-only and audio-only broadcasts give segments whose program lists just the stream
// they carry, so that players find every listed stream's parameters.
TEST(ServerTest, SingleStreamPublishesGiveSegmentsThatPlay) {
  if (!HaveFfmpeg() || !corvex::testkit::HaveProgram("ffprobe"))
    GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  struct Case {
    std::string name;
    bool video, audio;
    std::string streams;
  } cases[] = {{"video only", true, false, "h264"}, {"audio only", false, true, "aac"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerRig rig;
    auto r = corvex::testkit::Run(FfmpegPublish(rig.Url("live/x"), 7, c.video, c.audio), "", true);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    ASSERT_TRUE(rig.WaitFor(30s, [&] { return rig.closed_.size() == 1; }))
        << "step: the close hook after ffmpeg ended\n"
        << rig.Dump();
    auto lock = rig.Lock();
    ASSERT_GE(rig.segments_.size(), 2u) << rig.Dump();
    corvex::testkit::TempDir dir;
    int64_t total = 0;
    for (size_t i = 0; i < rig.segments_.size(); i++) {
      SCOPED_TRACE(i);
      const auto& seg = rig.segments_[i];
      total += seg.Duration;
      const auto file = dir.path() / ("s" + std::to_string(i) + ".ts");
      corvex::testkit::WriteFile(file, std::string(seg.Data.begin(), seg.Data.end()));
      auto probe = corvex::testkit::Run({"ffprobe", "-v", "error", "-show_entries",
                                         "stream=codec_name", "-of", "csv=p=0", file.string()},
                                        "", true);
      EXPECT_EQ(probe.exit_code, 0);
      // The program's streams and the stream list: the one carried stream, no complaint.
      EXPECT_EQ(probe.output, c.streams + "\n\n" + c.streams + "\n");
      auto dec = corvex::testkit::Run(
          {"ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-"}, "", true);
      EXPECT_EQ(dec.exit_code, 0);
      EXPECT_EQ(dec.output, "");
    }
    EXPECT_GE(total, 6500) << "the segments do not cover the broadcast";
    EXPECT_LE(total, 7100);
  }
}

TEST(ServerTest, SecondPublisherIsRefusedWithoutHandshakeWhileOneIsActive) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  ServerRig rig;
  ChildProcess first({.argv = FfmpegPublish(rig.Url("live/x"), 20)});
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(rig.WaitFor(30s, [&] { return rig.accepted_.size() == 1; }))
      << "step: the first publisher accepted\n"
      << rig.Dump();

  // A second client gets its connection closed before any handshake byte.
  auto c = net::Dial(sync::Context(), "127.0.0.1", rig.port(), 10s);
  ASSERT_TRUE(c) << c.error().message();
  std::vector<uint8_t> c0c1(1537, 0);
  c0c1[0] = 3;
  (void)(*c)->Write(c0c1);
  (*c)->SetDeadline(std::chrono::steady_clock::now() + 20s);
  uint8_t b;
  auto n = (*c)->Read(std::span<uint8_t>(&b, 1));
  EXPECT_TRUE(!n || *n == 0) << "the refused client got a byte";
  EXPECT_TRUE(rig.WaitFor(10s, [&] {
    return rig.HasLine("error: There is already an actie RTMP connetion. Rejecting new connection");
  })) << rig.Dump();

  // A second ffmpeg fails to publish, and the first goes on.
  auto r = corvex::testkit::Run({"timeout",
                                 "60",
                                 "ffmpeg",
                                 "-hide_banner",
                                 "-nostdin",
                                 "-loglevel",
                                 "error",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "testsrc=size=160x120:rate=25",
                                 "-t",
                                 "1",
                                 "-c:v",
                                 "libx264",
                                 "-preset",
                                 "ultrafast",
                                 "-f",
                                 "flv",
                                 rig.Url("live/y")},
                                "", true);
  EXPECT_NE(r.exit_code, 0) << r.output;
  EXPECT_TRUE(rig.WaitFor(30s, [&] { return !rig.segments_.empty(); }))
      << "step: the first publisher's segments go on\n"
      << rig.Dump();
  auto lock = rig.Lock();
  EXPECT_EQ(rig.accepted_.size(), 1u);
  EXPECT_TRUE(rig.closed_.empty());
}

// A client that plays instead of publishing is taken as the publisher; it sends no media,
// so the sweep closes its reader and its segmenter 10 to 15 seconds later.
TEST(ServerTest, SilentPublisherIsSweptAndTheServerBecomesIdle) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  ServerRig rig;
  ChildProcess player({.argv = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-i",
                                rig.Url("live/x"), "-f", "null", "-"}});
  ASSERT_TRUE(player.started());
  ASSERT_TRUE(rig.WaitFor(30s, [&] { return rig.accepted_.size() == 1; }))
      << "step: the silent client accepted\n"
      << rig.Dump();
  ASSERT_TRUE(rig.WaitFor(40s, [&] { return rig.closed_.size() == 1; }))
      << "step: the sweep closing the silent publisher\n"
      << rig.Dump();
  auto lock = rig.Lock();
  auto took = std::chrono::duration<double>(rig.closed_[0] - rig.accepted_[0]).count();
  // 10 s of silence, then up to one sweep interval; a loaded machine may add a little.
  EXPECT_GE(took, 9.5);
  EXPECT_LE(took, 20.0);
  EXPECT_TRUE(rig.HasLine("read timeout")) << rig.Dump();
  EXPECT_TRUE(rig.HasLine("hls source closed")) << rig.Dump();
  // The sweep and the ending reader task may each reach the segmenter first (which one
  // closes it depends on the threads' order); either way its sender ends once and the
  // close hook runs once.
  EXPECT_EQ(rig.CountLines("hls sender stop"), 1u) << rig.Dump();
  EXPECT_EQ(rig.CountLines("RTMP publisher closed"), 1u) << "closed twice\n" << rig.Dump();
  lock.unlock();
  EXPECT_FALSE(rig.server().Active());
}

TEST(ServerTest, PublisherKilledMidStreamEndsCleanlyAndANewOneIsAccepted) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  ServerRig rig;
  {
    ChildProcess first({.argv = FfmpegPublish(rig.Url("live/x"), 60)});
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(rig.WaitFor(60s, [&] { return rig.segments_.size() >= 1; }))
        << "step: the first publisher's first segment\n"
        << rig.Dump();
    first.Signal(SIGKILL);
    first.Wait();
  }
  ASSERT_TRUE(rig.WaitFor(30s, [&] { return rig.closed_.size() == 1; }))
      << "step: the close hook after the kill\n"
      << rig.Dump();
  EXPECT_FALSE(rig.server().Active());
  size_t before = [&] {
    auto lock = rig.Lock();
    return rig.segments_.size();
  }();

  auto r = corvex::testkit::Run(FfmpegPublish(rig.Url("live/x"), 6), "", true);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  ASSERT_TRUE(rig.WaitFor(30s, [&] { return rig.closed_.size() == 2; }))
      << "step: the second publisher ending\n"
      << rig.Dump();
  auto lock = rig.Lock();
  EXPECT_EQ(rig.accepted_.size(), 2u);
  ASSERT_GT(rig.segments_.size(), before) << "the new publish gave no segment";
  EXPECT_EQ(rig.segments_[before].SeqNum, 1) << "a new publisher gets a new segmenter";
}

}  // namespace
}  // namespace corvex::relay::media::rtmp::server
