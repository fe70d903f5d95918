// The whole serving path: a publisher node sends the slices of MPEG-TS segments that
// ffmpeg made at test time; a viewer node joins the stream, reassembles the segments and
// serves them over its HTTP server on 127.0.0.1, where ffprobe plays them.
#include <gtest/gtest.h>

#include <set>

#include "platform/http/server.h"
#include "platform/net/tcp.h"
#include "platform/sync/task_group.h"
#include "platform/testkit/testkit.h"
#include "relay/media/media_server_test_util.h"
#include "relay/media/slices.h"

namespace corvex::relay::media {
namespace {

namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

// Small slices, so that every segment travels as several.
constexpr size_t kTestSliceSize = 8192;

TEST(MediaServerFfprobe, AViewerServesAPublishersSegmentsToFfprobe) {
  if (!testkit::HaveProgram("ffmpeg") || !testkit::HaveProgram("ffprobe") ||
      !testkit::HaveProgram("timeout"))
    GTEST_SKIP() << "ffmpeg, ffprobe and timeout are needed";

  // Three 2-second segments of one continuous H.264 stream.
  testkit::TempDir dir;
  // At 10 frames a second, a key frame every 20 frames and no extra ones at scene cuts put a key
  // frame at 0, 2 and 4 s. The segment muxer can cut only at key frames, so 6 s of video give
  // exactly three files, seg0 to seg2.
  auto made = testkit::Run({"ffmpeg",
                            "-v",
                            "error",
                            "-f",
                            "lavfi",
                            "-i",
                            "testsrc=size=160x120:rate=10",
                            "-t",
                            "6",
                            "-c:v",
                            "libx264",
                            "-preset",
                            "ultrafast",
                            "-g",
                            "20",
                            "-keyint_min",
                            "20",
                            "-sc_threshold",
                            "0",
                            "-f",
                            "segment",
                            "-segment_time",
                            "2",
                            "-segment_format",
                            "mpegts",
                            (dir.path() / "seg%d.ts").string()},
                           "", true);
  ASSERT_EQ(made.exit_code, 0) << "ffmpeg making the fixture: " << made.output;
  std::vector<std::string> segments;
  for (int i = 0; i < 3; i++) {
    segments.push_back(testkit::ReadFile(dir.path() / fmt::format("seg{}.ts", i)));
    // A segment that fits in one slice would pass without any reassembly being tested.
    ASSERT_GT(segments.back().size(), kTestSliceSize) << "segment " << i << " is one slice";
  }

  testutil::MediaRig viewer;
  testutil::Publisher pub(testutil::NewStreamID());
  viewer.viewer.ConnectTo(pub);

  // The viewer's HTTP server, noting each segment it serves.
  std::mutex servedMu;
  // A set, because both ffprobe runs below may fetch the same segment; repeats count once.
  std::set<std::string> served;
  http::Server server(
      [&](http::Response& res, const http::Request& req, const http::RequestInfo& info) {
        // The router answers first, as the status is read from `res` right after.
        viewer.router->ServeHTTP(res, req, info);
        std::string target(req.target());
        // The length check keeps size() - 3 from wrapping around on a target shorter than three
        // characters.
        if (res.result() == bhttp::status::ok && target.size() > 3 &&
            target.substr(target.size() - 3) == ".ts") {
          std::lock_guard lock(servedMu);
          served.insert(target);
        }
      });
  // Port 0 lets the system pick a free port, read back below. The socket listens before the
  // serving task starts, so an early connection waits in the queue instead of being refused.
  auto listener = net::TcpListener::Listen({"127.0.0.1", 0});
  ASSERT_TRUE(listener) << "listening: " << listener.error().message();
  const uint16_t port = (*listener)->addr().port;
  sync::TaskGroup serving;
  std::unique_ptr<net::TcpListener> l = std::move(*listener);
  EXPECT_TRUE(serving.Go([&] { (void)server.Serve(std::move(l)); }));

  // The API's way in: join, then wait until the publisher's messages arrive.
  viewer.ms->DownloadStart(pub.streamID);
  auto d = viewer.ms->downloadMgr().GetDownloader(pub.streamID);
  ASSERT_TRUE(d && d->Joined()) << "DownloadStart did not join";
  ASSERT_TRUE(pub.WarmUp(*d)) << "no description reached the viewer in 90 s";

  // Taken before the first slice is sent, so that the waits below cover every event the segments
  // cause.
  const size_t mark = viewer.viewer.rec.Size();
  for (int i = 0; i < 3; i++) {
    auto data = std::span(reinterpret_cast<const uint8_t*>(segments[i].data()), segments[i].size());
    // Each segment has its own URI and number, 1 to 3. The 2000 is its duration in milliseconds
    // and returns at the end of the viewer's segment event.
    auto slices = SegmentToSlices(fmt::format("/live/{}/{}.ts", pub.streamID, 1700000000 + i),
                                  static_cast<uint64_t>(i + 1), 2000, data, kTestSliceSize);
    for (auto& s : slices) pub.SendSlice(std::move(s));
    ASSERT_TRUE(pub.Sync(*d, fmt::format("segment {} sent", i))) << "segment " << i;
  }
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    // The event carries the segment's size in bytes, so a segment put together with a slice
    // missing would not match.
    ASSERT_GE(viewer.viewer.rec.WaitFor(
                  fmt::format("segment {} {} 2000", pub.streamID, segments[i].size()), mark),
              0)
        << "segment not reassembled";
  }

  const std::string url = fmt::format("http://127.0.0.1:{}/stream/{}.m3u8", port, pub.streamID);
  {
    SCOPED_TRACE("plain ffprobe");
    // At this log level ffprobe prints nothing for a stream it can read, so any output at all is a
    // failure. `timeout` ends a run that hangs.
    auto probe = testkit::Run({"timeout", "120", "ffprobe", "-v", "error", url}, "", true);
    EXPECT_EQ(probe.exit_code, 0) << probe.output;
    EXPECT_EQ(probe.output, "") << "ffprobe reported errors";
  }
  {
    SCOPED_TRACE("ffprobe reading every packet of the three segments");
    // Reading starts at the playlist's first segment and stops after 5.5 s. That point lies in the
    // third segment (4 to 6 s), so all three are needed, and ffprobe does not go on to wait for a
    // fourth.
    auto probe = testkit::Run({"timeout", "120", "ffprobe", "-v", "error", "-live_start_index", "0",
                               "-read_intervals", "%+5.5", "-show_entries", "packet=pts_time",
                               "-of", "csv=p=0", url});
    ASSERT_EQ(probe.exit_code, 0) << probe.output;
    // Starting values outside the range of real timestamps: the first packet replaces both, and
    // with no packets the spread is negative and fails the check below.
    double first = 1e9, last = -1;
    int packets = 0;
    for (size_t at = 0; at < probe.output.size();) {
      size_t nl = probe.output.find('\n', at);
      // A last line without a newline ends at the end of the output; `at` then passes the size and
      // the loop stops.
      if (nl == std::string::npos) nl = probe.output.size();
      std::string line = probe.output.substr(at, nl - at);
      at = nl + 1;
      if (line.empty()) continue;
      double t = std::stod(line);
      first = std::min(first, t);
      last = std::max(last, t);
      packets++;
    }
    // 5.5 s at 10 frames a second is about 55 packets; 50 leaves room at the edges.
    EXPECT_GE(packets, 50) << probe.output;
    // The first two segments span only 4 s, so a spread of 4.5 s needs packets of the third.
    EXPECT_GE(last - first, 4.5) << "the third segment was not played";
    std::lock_guard lock(servedMu);
    EXPECT_EQ(served.size(), 3u) << "distinct segments served";
  }
  // Ends Serve, so that the serving task can finish before the objects it refers to are destroyed.
  server.Stop();
}

}  // namespace
}  // namespace corvex::relay::media
