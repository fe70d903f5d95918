// Broadcasts relayed whole: two flarn programs, each in a network namespace of its own on a
// bridge (default ports, nothing leaves the machine), the second knowing the first only as
// its bootstrap peer. ffmpeg publishes 10 s in real time (-re, x264 with its look-ahead,
// key frames every 2 s) into the first, again and again; after every broadcast the second
// node's playlist holds all of it and its metrics count each segment once:
//
//   - the segments the first node published for the broadcast (its metrics' publish
//     session) are the last entries of the second node's playlist, and hold every video
//     frame ffmpeg sent (ffprobe counts them);
//   - their EXTINF add up to the broadcast's length, within one frame per segment (a
//     segment's duration runs from its first to its last packet, without the last one's own
//     length);
//   - the second node's download sessions count the same segments and bytes as the first
//     node's publish sessions.
//
// kPairs pairs of nodes run side by side, kRuns broadcasts each; CORVEX_RELAY_PAIRS and
// CORVEX_RELAY_RUNS change both, for longer soaks. Each pair first sends one broadcast that
// is not measured, so that the overlay's tree stands.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/client.h"
#include "platform/sync/task_group.h"
#include "platform/testkit/netns.h"
#include "platform/testkit/testkit.h"
#include "relay/media/rtmp/server/server_test_util.h"
#include "relay/metrics/client/collector_test_util.h"
#include "relay/metrics/proto/message.h"
#include "tests/flarn/flarn_node_test_util.h"

namespace corvex::flarn_test {
namespace {

using relay::metrics::client::testutil::Collector;

constexpr int kPairs = 2;
constexpr int kRuns = 5;
constexpr int kSeconds = 10;
constexpr int kFps = 25;  // FfmpegPublish's
constexpr int kFrames = kSeconds * kFps;
constexpr double kFrame = 1.0 / kFps;
// How a report writes the end of a session still running: 0001-01-01 in Unix seconds.
constexpr int64_t kStillRunning = -62135596800;

// Asks again every fifth of a second (each ask is a request the node logs) until `cond`
// holds or the bound passes.
template <class F>
bool Poll(F&& cond, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

int Setting(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// The latest report a collector holds, decoded.
std::optional<relay::metrics::proto::MetricsReport> LatestReport(Collector& c) {
  auto reports = c.Reports();
  if (reports.empty()) return std::nullopt;
  const std::string& raw = reports.back();
  relay::metrics::proto::MetricsReport r;
  if (!r.Unmarshal(std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size())))
    return std::nullopt;
  return r;
}

struct Totals {
  size_t sessions = 0;
  uint64_t segments = 0;
  uint64_t bytes = 0;
  bool ended = true;  // every session has ended
};

Totals Published(const relay::metrics::proto::MetricsReport& r) {
  Totals t;
  for (const auto& s : r.GetPublishStats().GetSessions()) {
    t.sessions++;
    t.segments += s.GetSegmentsCount();
    t.bytes += s.GetSegmentsTotalBytes();
    t.ended = t.ended && s.GetEndedAt() != kStillRunning;
  }
  return t;
}

Totals Downloaded(const relay::metrics::proto::MetricsReport& r, const std::string& stream) {
  Totals t;
  for (const auto& s : r.GetDownloadStats().GetSessions()) {
    if (s.GetStreamId() != stream) continue;
    t.segments += s.GetSegmentsCount();
    t.bytes += s.GetSegmentsTotalBytes();
  }
  return t;
}

struct Entry {
  double duration;
  std::string uri;
  uint64_t n;  // the window's number, the URI's last part
};

std::vector<Entry> ParsePlaylist(const std::string& text) {
  std::vector<Entry> out;
  static const std::regex kEntry("#EXTINF:([0-9.]+),[^\n]*\n([^\n#]+_([0-9]+)\\.ts)\n");
  for (std::sregex_iterator it(text.begin(), text.end(), kEntry), end; it != end; ++it) {
    out.push_back({std::stod((*it)[1]), (*it)[2], std::stoull((*it)[3])});
  }
  return out;
}

// ffprobe's count of video frames in one segment file.
int VideoFrames(const std::filesystem::path& file) {
  auto r =
      testkit::Run({"ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0",
                    "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", file.string()});
  if (r.exit_code != 0) return -1;
  return std::atoi(r.output.c_str());
}

// One pair of nodes and its broadcasts; failures name the pair, the run and the step.
void RunPair(int pair, int runs, const std::filesystem::path& root) {
  SCOPED_TRACE("pair " + std::to_string(pair));
  testkit::Lan lan;
  testkit::NetNamespace na, nb;
  const std::string ip_a = lan.Attach(na);
  lan.Attach(nb);
  // The nodes' log lines go to their rings, which the test reads when a step fails: a
  // standard error that nobody reads would stall them once its pipe is full.
  std::vector<std::string> env = {"FLARN_REMOTE_METRICS=true",
                                  "FLARN_REMOTE_METRICS_SERVER=127.0.0.1:7654",
                                  "FLARN_REMOTE_METRICS_REPORT_INTERVAL_SECS=1",
                                  "FLARN_STD_LOG_ENABLED=false", "FLARN_HTTP_LOG_ENABLED=true"};
  if (const char* log = std::getenv("CORVEX_RELAY_LOG"))
    env.push_back(std::string("FLARN_LOG=") + log);
  std::optional<Collector> ca, cb;
  {
    testkit::InNamespace in(na);
    ca.emplace(7654);
  }
  {
    testkit::InNamespace in(nb);
    cb.emplace(7654);
  }

  NodeSetup sa = NodeSetup::Isolated(na, root / ("a" + std::to_string(pair)));
  sa.env = env;
  Node a(sa);
  const std::string stream = a.WaitForAddress();
  ASSERT_FALSE(stream.empty()) << "step: the first node's address\n" << a.log();
  auto status = a.WaitForStatus();
  ASSERT_TRUE(status.is_object()) << "step: the first node's API\n" << a.log();
  const std::string a_id = status["Network"]["NetworkID"];

  NodeSetup sb = NodeSetup::Isolated(nb, root / ("b" + std::to_string(pair)));
  sb.env = env;
  sb.bootstrap = "/ip4/" + ip_a + "/tcp/6666/ipfs/" + a_id;
  Node b(sb);
  ASSERT_TRUE(b.WaitForStatus().is_object()) << "step: the second node's API\n" << b.log();
  auto started = b.Call("StreamStart", {{"stream_id", stream}});
  ASSERT_TRUE(started.is_object() && started["result"]["ok"] == true)
      << "step: the second node joins the stream\n"
      << started.dump();

  const std::string playlist = sb.Http("/stream/" + stream + ".m3u8");
  auto get = [&](const std::string& url) {
    testkit::InNamespace in(nb);
    return http::Get(url, {.timeout = std::chrono::seconds(60)});
  };
  // Both nodes' log rings, for a failing step.
  auto logs = [&] {
    std::string out;
    for (const NodeSetup* s : {&sa, &sb}) {
      testkit::InNamespace in(*s->ns);
      auto r = http::Get(s->Http("/api/logs"), {.timeout = std::chrono::seconds(60)});
      out +=
          (s == &sa ? "\nfirst node:\n" : "\nsecond node:\n") + (r ? r->body : r.error().message());
    }
    return out;
  };
  uint64_t seen_n = 0;        // the window's last number so far
  Totals before_a, before_b;  // both nodes' counts before the run
  for (int run = 0; run <= runs; run++) {
    const bool measured = run > 0;
    SCOPED_TRACE(measured ? "run " + std::to_string(run) : std::string("the warm-up run"));
    auto ff = testkit::Run(
        na.Command(relay::media::rtmp::server::FfmpegPublish(
            sa.Rtmp("live/" + stream), kSeconds, true, true, {.preset = "", .keyint = 2 * kFps})),
        "", true);
    ASSERT_EQ(ff.exit_code, 0) << "step: ffmpeg publishes\n" << ff.output << logs();

    // The publish session as the first node counts it, once it has ended.
    Totals published;
    ASSERT_TRUE(Poll(
        [&] {
          auto r = LatestReport(*ca);
          if (!r) return false;
          published = Published(*r);
          return published.sessions == static_cast<size_t>(run + 1) && published.ended;
        },
        60s))
        << "step: the first node's report of the ended publish session" << logs();
    const uint64_t count = published.segments - before_a.segments;
    ASSERT_GE(count, 1u);
    ASSERT_LE(count, 3u) << "step: the broadcast fits the window of three";

    // The broadcast's last segment as the first node names it, and the second node once
    // it has received that one.
    auto a_status = a.Call("Status");
    ASSERT_TRUE(a_status.is_object()) << "step: the first node's status";
    const std::string last = a_status["result"]["status"]["Publish"]["LastSegmentPublished"];
    const bool arrived = Poll(
        [&] {
          auto st = b.Call("Status");
          if (!st.is_object()) return false;
          auto& streams = st["result"]["status"]["Watch"]["Streams"];
          return streams.contains(stream) && streams[stream]["LastSegmentReceived"] == last;
        },
        60s);
    auto r = get(playlist);
    ASSERT_TRUE(r && r->status == 200) << "step: the second node's playlist";
    const std::vector<Entry> entries = ParsePlaylist(r->body);
    // The warm-up's first segments may go by while the overlay's tree forms.
    if (measured) {
      ASSERT_TRUE(arrived) << "step: the second node receives the broadcast's last segment " << last
                           << logs();
      ASSERT_FALSE(entries.empty());
      ASSERT_EQ(entries.back().n, seen_n + count)
          << "step: the second node's playlist holds the broadcast's " << count
          << " segments after #" << seen_n << "\n"
          << r->body << logs();
      ASSERT_GE(entries.size(), count);
    }
    if (!entries.empty()) seen_n = entries.back().n;

    // The second node counts every segment its window took, once: as many as the window
    // has numbered.
    Totals downloaded;
    const bool counted = Poll(
        [&] {
          auto r = LatestReport(*cb);
          if (!r) return false;
          downloaded = Downloaded(*r, stream);
          return downloaded.segments >= seen_n;
        },
        30s);
    EXPECT_TRUE(counted) << "step: the second node's report counts its window's segments" << logs();
    EXPECT_EQ(downloaded.segments, seen_n)
        << "step: the second node's metrics count each segment once";
    if (measured) {
      EXPECT_EQ(downloaded.segments - before_b.segments, count);
      EXPECT_EQ(downloaded.bytes - before_b.bytes, published.bytes - before_a.bytes)
          << "step: the second node counted the broadcast's bytes as the first published them";

      double total = 0;
      int frames = 0;
      for (size_t i = entries.size() - count; i < entries.size(); i++) {
        total += entries[i].duration;
        auto seg = get(sb.Http("/stream/" + entries[i].uri));
        ASSERT_TRUE(seg && seg->status == 200) << "step: segment " << entries[i].uri;
        const auto file = root / ("seg-" + std::to_string(pair) + "-" + std::to_string(i) + ".ts");
        testkit::WriteFile(file, seg->body);
        int f = VideoFrames(file);
        ASSERT_GE(f, 0) << "step: ffprobe reads " << entries[i].uri;
        frames += f;
      }
      EXPECT_EQ(frames, kFrames) << "step: every video frame of the broadcast is in the segments";
      EXPECT_GE(total, kSeconds - (static_cast<double>(count) + 1) * kFrame)
          << "step: the playlist covers the broadcast";
      // The audio's last frame may end a little after the last video frame.
      EXPECT_LE(total, kSeconds + 2 * kFrame)
          << "step: the playlist covers no more than the broadcast";
    }
    before_a = published;
    before_b = downloaded;
  }
}

TEST(FlarnRelay, EveryFrameOfEachBroadcastReachesTheOtherNodeOnce) {
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    if (!testkit::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  if (auto why = testkit::NetnsUnavailable()) GTEST_SKIP() << "no network namespaces: " << *why;
  const int pairs = Setting("CORVEX_RELAY_PAIRS", kPairs);
  const int runs = Setting("CORVEX_RELAY_RUNS", kRuns);
  testkit::TempDir root;
  sync::TaskGroup tasks;
  for (int p = 0; p < pairs; p++) EXPECT_TRUE(tasks.Go([&, p] { RunPair(p, runs, root.path()); }));
  tasks.Wait();
}

}  // namespace
}  // namespace corvex::flarn_test
