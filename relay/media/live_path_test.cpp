// The live path end to end: a real ffmpeg broadcasts into node A over RTMP; node B joins
// A's stream over the live overlay and serves it over HTTP, where ffprobe and ffmpeg play
// it as a viewer's player would.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "platform/testkit/testkit.h"
#include "relay/media/live_path_test_util.h"
#include "relay/media/rtmp/server/server_test_util.h"

namespace corvex::relay::media {
namespace {

using namespace std::chrono_literals;

// Decode timestamps per stream kind ("video", "audio") of ffprobe's packet list.
std::map<std::string, std::vector<double>> PacketTimes(const std::string& csv) {
  std::map<std::string, std::vector<double>> out;
  std::istringstream in(csv);
  for (std::string line; std::getline(in, line);) {
    auto comma = line.find(',');
    if (comma == std::string::npos || comma + 1 >= line.size()) continue;
    out[line.substr(0, comma)].push_back(std::stod(line.substr(comma + 1)));
  }
  return out;
}

TEST(LivePath, ABroadcastIntoNodeAPlaysFromNodeB) {
  if (!testkit::HaveProgram("ffmpeg") || !testkit::HaveProgram("ffprobe") ||
      !testkit::HaveProgram("timeout"))
    GTEST_SKIP() << "ffmpeg, ffprobe and timeout are needed";
  struct Case {
    std::string name;
    bool video, audio;
    int seconds;
  } cases[] = {
      {"H.264 and AAC", true, true, 14},
      {"audio only", false, true, 10},
      {"video only", true, false, 10},
  };
  // One frame of the publisher's streams: 25 fps video, 1024-sample AAC at 44.1 kHz.
  const std::map<std::string, double> frame = {{"video", 0.04}, {"audio", 1024 / 44100.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::PublishingNode a;
    testutil::ViewingNode b;
    ASSERT_TRUE(b.Join(a));
    const std::string rtmp = a.RtmpUrl();
    ASSERT_FALSE(rtmp.empty()) << "step: A's RTMP listener";

    auto r = testkit::Run(rtmp::server::FfmpegPublish(rtmp, c.seconds, c.video, c.audio), "", true);
    ASSERT_EQ(r.exit_code, 0) << "step: the broadcast into A: " << r.output;
    ASSERT_GE(a.events.WaitFor("end", 0, 60s), 0) << "step: the end of A's publish";
    size_t published = 0;
    for (const auto& l : a.events.Lines()) published += l.rfind("segment ", 0) == 0;
    ASSERT_GE(published, 3u) << "step: A's segments";
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (b.Segments(a.id) < published && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(b.Segments(a.id), published) << "step: every segment of A reassembled at B";

    const std::string url = b.PlaylistUrl(a.id);
    {
      SCOPED_TRACE("ffprobe on B's playlist");
      auto probe = testkit::Run({"timeout", "120", "ffprobe", "-v", "error", url}, "", true);
      EXPECT_EQ(probe.exit_code, 0) << probe.output;
      EXPECT_EQ(probe.output, "") << "ffprobe reported errors";
    }
    // B's window holds A's last three segments: at least 6 seconds of the broadcast.
    {
      SCOPED_TRACE("timestamps across B's segments");
      auto probe = testkit::Run({"timeout", "120", "ffprobe", "-v", "error", "-live_start_index",
                                 "0", "-read_intervals", "%+6", "-show_entries",
                                 "packet=codec_type,dts_time", "-of", "csv=p=0", url});
      ASSERT_EQ(probe.exit_code, 0) << probe.output;
      auto times = PacketTimes(probe.output);
      EXPECT_EQ(times.count("video"), c.video ? 1u : 0u);
      EXPECT_EQ(times.count("audio"), c.audio ? 1u : 0u);
      for (auto& [kind, ts] : times) {
        SCOPED_TRACE(kind);
        ASSERT_GE(ts.size(), 100u);
        std::sort(ts.begin(), ts.end());
        // ffprobe's HLS reader stamps the second AAC frame of the very first PES packet it
        // reads with the first one's time (it does so on a local playlist of the same
        // files too): the first fifth of a second is left out of the check.
        const double start = ts.front();
        std::erase_if(ts, [&](double t) { return t < start + 0.2; });
        double widest = 0;
        for (size_t i = 1; i < ts.size(); i++) {
          EXPECT_GT(ts[i], ts[i - 1]) << "a repeated timestamp at " << ts[i];
          widest = std::max(widest, ts[i] - ts[i - 1]);
        }
        // A lost packet or a gap between segments shows as a wider step.
        EXPECT_LE(widest, frame.at(kind) * 1.5) << "timestamps jump";
        EXPECT_GE(ts.back() - start, 5.5) << "fewer than two segments played";
      }
    }
    {
      SCOPED_TRACE("ffmpeg decoding B's playlist");
      auto dec = testkit::Run({"timeout", "120", "ffmpeg", "-v", "error", "-live_start_index", "0",
                               "-i", url, "-t", "6", "-f", "null", "-"},
                              "", true);
      EXPECT_EQ(dec.exit_code, 0) << dec.output;
      EXPECT_EQ(dec.output, "") << "ffmpeg reported errors";
    }
  }
}

}  // namespace
}  // namespace corvex::relay::media
