// Broadcasts of every common shape relayed whole, and a broadcaster served beside clients
// that dawdle, on real flarn programs, each in a network namespace of its own:
//
// FlarnBroadcasts: three pairs of nodes side by side, ffmpeg publishing into the first node
// of each at a constant 2, 16 or 24 Mbit/s, in real time, once with a key frame every 2 s
// and once every 10 s (ffmpeg's 10-s segments at 16 Mbit/s and more are larger than 16 MiB).
// After each broadcast:
//   - the first node's metrics count the segments and bytes it published, and its status
//     names the last one, which the second node has received;
//   - the second node's playlist lists the broadcast's segments, numbered on from the last
//     broadcast's, and they hold every video frame ffmpeg sent (ffprobe counts them);
//   - the second node's download sessions count the same segments and bytes.
//
// FlarnRtmpTrickle: a node's RTMP ingest held by trickling clients (connect, then one
// command the node does not know every few seconds, never publishing): one client, and
// twice as many clients as the node serves at once before one publishes. A broadcaster that
// comes meanwhile publishes in about its own length, each trickling connection is closed
// within its command phase's deadline, and the node's threads stay put.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/client.h"
#include "platform/sync/context.h"
#include "platform/sync/task_group.h"
#include "platform/testkit/netns.h"
#include "platform/testkit/resource_probe.h"
#include "platform/testkit/testkit.h"
#include "relay/media/rtmp/conn_server.h"
#include "relay/media/rtmp/server/server.h"
#include "relay/media/rtmp/server/server_test_util.h"
#include "tests/flarn/broadcast_test_util.h"
#include "tests/flarn/flarn_node_test_util.h"
#include "tests/hostile/media/attacks.h"

namespace corvex::flarn_test {
namespace {

using relay::media::rtmp::server::FfmpegPublish;

constexpr int kFps = 25;  // FfmpegPublish's
constexpr int kSeconds = 12;
constexpr int kFrames = kSeconds * kFps;
constexpr double kFrame = 1.0 / kFps;

struct Shape {
  int keyint_seconds;
  uint64_t segments;  // the node cuts at the first key frame 3 s or more into a segment
};
constexpr Shape kShapes[] = {{2, 3}, {10, 2}};
const char* const kRates[] = {"2M", "16M", "24M"};

// A segment of 10 s at 16 Mbit/s is larger than this.
constexpr size_t kLargeSegment = 16 << 20;

// The environment of a node whose metrics go to a collector in its namespace and whose log
// lines go to its ring, which the test reads when a step fails: a standard error that
// nobody reads would stall it once its pipe is full.
std::vector<std::string> MeasuredNodeEnv() {
  std::vector<std::string> env = {"FLARN_REMOTE_METRICS=true",
                                  "FLARN_REMOTE_METRICS_SERVER=127.0.0.1:7654",
                                  "FLARN_REMOTE_METRICS_REPORT_INTERVAL_SECS=1",
                                  "FLARN_STD_LOG_ENABLED=false", "FLARN_HTTP_LOG_ENABLED=true"};
  if (const char* log = std::getenv("CORVEX_RELAY_LOG"))
    env.push_back(std::string("FLARN_LOG=") + log);
  return env;
}

// One pair at one bit rate: a warm-up broadcast that is not measured, so that the overlay's
// tree stands, then one broadcast of each shape. Failures name the rate, the shape and
// the step.
void RunPair(int pair, const std::string& rate, const std::filesystem::path& root) {
  SCOPED_TRACE("at " + rate + "bit/s");
  testkit::Lan lan;
  testkit::NetNamespace na, nb;
  const std::string ip_a = lan.Attach(na);
  lan.Attach(nb);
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
  sa.env = MeasuredNodeEnv();
  Node a(sa);
  const std::string stream = a.WaitForAddress();
  ASSERT_FALSE(stream.empty()) << "step: the first node's address\n" << a.log();
  auto status = a.WaitForStatus();
  ASSERT_TRUE(status.is_object()) << "step: the first node's API\n" << a.log();
  const std::string a_id = status["Network"]["NetworkID"];

  NodeSetup sb = NodeSetup::Isolated(nb, root / ("b" + std::to_string(pair)));
  sb.env = MeasuredNodeEnv();
  sb.bootstrap = "/ip4/" + ip_a + "/tcp/6666/ipfs/" + a_id;
  Node b(sb);
  ASSERT_TRUE(b.WaitForStatus().is_object()) << "step: the second node's API\n" << b.log();
  auto started = b.Call("StreamStart", {{"stream_id", stream}});
  ASSERT_TRUE(started.is_object() && started["result"]["ok"] == true)
      << "step: the second node joins the stream\n"
      << started.dump();

  auto get = [&](const std::string& url) {
    testkit::InNamespace in(nb);
    return http::Get(url, {.timeout = std::chrono::seconds(60)});
  };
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
  auto publish = [&](int seconds, int keyint_seconds, const std::string& bitrate) {
    return testkit::Run(
        na.Command(FfmpegPublish(
            sa.Rtmp("live/" + stream), seconds, true, true,
            {.keyint = keyint_seconds * kFps, .size = "320x240", .bitrate = bitrate})),
        "", true);
  };

  // The warm-up: its segments may go by while the overlay's tree forms.
  auto ff = publish(4, 2, "2M");
  ASSERT_EQ(ff.exit_code, 0) << "step: ffmpeg publishes the warm-up\n" << ff.output << logs();
  size_t sessions = 1;
  Totals before_a, before_b;
  uint64_t seen_n = 0;  // the second node's window's last number so far
  ASSERT_TRUE(Poll(
      [&] {
        auto r = LatestReport(*ca);
        if (r) before_a = Published(*r);
        return r && before_a.sessions == sessions && before_a.ended;
      },
      std::chrono::seconds(60)))
      << "step: the first node's report of the warm-up" << logs();
  // The warm-up's last segment, once the second node has it: what its window and metrics
  // hold from then on is the table's to count.
  auto a_last = [&]() -> std::string {
    auto st = a.Call("Status");
    if (!st.is_object()) return "";
    return st["result"]["status"]["Publish"]["LastSegmentPublished"];
  };
  auto b_has = [&](const std::string& last) {
    return Poll(
        [&] {
          auto st = b.Call("Status");
          if (!st.is_object()) return false;
          auto& streams = st["result"]["status"]["Watch"]["Streams"];
          return streams.contains(stream) && streams[stream]["LastSegmentReceived"] == last;
        },
        std::chrono::seconds(60));
  };
  const std::string playlist = sb.Http("/stream/" + stream + ".m3u8");
  if (b_has(a_last())) {
    auto r = get(playlist);
    if (r && r->status == 200) {
      auto entries = ParsePlaylist(r->body);
      if (!entries.empty()) seen_n = entries.back().n;
    }
  }
  Poll(
      [&] {
        auto r = LatestReport(*cb);
        if (r) before_b = Downloaded(*r, stream);
        return r && before_b.segments >= seen_n;
      },
      std::chrono::seconds(30));

  for (const Shape& shape : kShapes) {
    SCOPED_TRACE("a key frame every " + std::to_string(shape.keyint_seconds) + " s");
    ff = publish(kSeconds, shape.keyint_seconds, rate);
    ASSERT_EQ(ff.exit_code, 0) << "step: ffmpeg publishes\n" << ff.output << logs();
    sessions++;

    Totals published;
    ASSERT_TRUE(Poll(
        [&] {
          auto r = LatestReport(*ca);
          if (!r) return false;
          published = Published(*r);
          return published.sessions == sessions && published.ended;
        },
        std::chrono::seconds(60)))
        << "step: the first node's report of the ended publish session" << logs();
    const uint64_t count = published.segments - before_a.segments;
    EXPECT_EQ(count, shape.segments) << "step: the first node counts the segments it cut";
    ASSERT_GE(count, 1u);
    ASSERT_LE(count, 3u) << "step: the broadcast fits the window of three";

    const std::string last = a_last();
    ASSERT_TRUE(b_has(last)) << "step: the second node receives the broadcast's last segment "
                             << last << logs();
    auto r = get(playlist);
    ASSERT_TRUE(r && r->status == 200) << "step: the second node's playlist";
    const std::vector<Entry> entries = ParsePlaylist(r->body);
    ASSERT_GE(entries.size(), count) << r->body;
    ASSERT_EQ(entries.back().n, seen_n + count)
        << "step: the second node's playlist holds the broadcast's " << count << " segments after #"
        << seen_n << "\n"
        << r->body << logs();
    seen_n = entries.back().n;

    Totals downloaded;
    EXPECT_TRUE(Poll(
        [&] {
          auto r = LatestReport(*cb);
          if (!r) return false;
          downloaded = Downloaded(*r, stream);
          return downloaded.segments - before_b.segments >= count;
        },
        std::chrono::seconds(30)))
        << "step: the second node's report counts the broadcast's segments" << logs();
    EXPECT_EQ(downloaded.segments - before_b.segments, count);
    EXPECT_EQ(downloaded.bytes - before_b.bytes, published.bytes - before_a.bytes)
        << "step: the second node counted the broadcast's bytes as the first published them";

    int frames = 0;
    double total = 0;
    size_t largest = 0;
    const size_t first = entries.size() - count;
    for (size_t i = first; i < entries.size(); i++) {
      total += entries[i].duration;
      auto seg = get(sb.Http("/stream/" + entries[i].uri));
      ASSERT_TRUE(seg && seg->status == 200) << "step: segment " << entries[i].uri;
      largest = std::max(largest, seg->body.size());
      const auto file = root / ("seg-" + std::to_string(pair) + "-" + std::to_string(i) + ".ts");
      testkit::WriteFile(file, seg->body);
      const int f = VideoFrames(file);
      ASSERT_GE(f, 0) << "step: ffprobe reads " << entries[i].uri;
      frames += f;
    }
    EXPECT_EQ(frames, kFrames) << "step: every video frame of the broadcast is in the segments";
    EXPECT_GE(total, kSeconds - (static_cast<double>(count) + 1) * kFrame)
        << "step: the playlist covers the broadcast";
    EXPECT_LE(total, kSeconds + 2 * kFrame)
        << "step: the playlist covers no more than the broadcast";
    if (shape.keyint_seconds == 10) {
      EXPECT_GE(entries[first].duration, 10 - 2 * kFrame)
          << "step: the first segment runs to the second key frame";
      if (rate != "2M") {
        EXPECT_GT(largest, kLargeSegment) << "step: the 10-s segment is as large as its rate";
      }
    }
    before_a = published;
    before_b = downloaded;
  }
}

TEST(FlarnBroadcasts, EveryShapeOfBroadcastReachesTheOtherNodeWhole) {
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    if (!testkit::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  if (auto why = testkit::NetnsUnavailable()) GTEST_SKIP() << "no network namespaces: " << *why;
  testkit::TempDir root;
  sync::TaskGroup tasks;
  for (int p = 0; p < static_cast<int>(std::size(kRates)); p++) {
    tasks.Go([&, p] { RunPair(p, kRates[p], root.path()); });
  }
  tasks.Wait();
}

using relay::media::rtmp::ConnServer;
using relay::media::rtmp::server::kMaxPendingConns;
using relay::media::rtmp::server::kPendingGrace;

struct Trickle {
  const char* name;
  int conns;
  std::chrono::seconds interval;
};
const Trickle kTrickles[] = {
    // A command every 4 s: within a deadline of 5 s a message, the phase never ended.
    {"one client", 1, std::chrono::seconds(4)},
    {"twice as many clients as the node serves before one publishes",
     static_cast<int>(2 * kMaxPendingConns), std::chrono::seconds(1)},
};
constexpr int kPublishSeconds = 4;
// What a broadcaster may wait for a place among the trickling clients: the grace of each
// connection it queues behind, twice over (the clients queued before it, then its own
// turn), and time for a loaded machine.
constexpr auto kPublishBound =
    std::chrono::seconds(kPublishSeconds) + 2 * kPendingGrace + std::chrono::seconds(8);
// Longer than the broadcast may take: a node that lets the clients hold it is seen so. The
// attack ends sooner once the node has shown what it does.
constexpr auto kAttack = kPublishBound + std::chrono::seconds(10);
// Threads the node may add while the clients come and go: the broadcast's few, none per
// connection.
constexpr size_t kThreadsAdded = 6;

TEST(FlarnRtmpTrickle, ABroadcasterIsServedBesideTricklingClients) {
  if (!testkit::HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  if (auto why = testkit::NetnsUnavailable()) GTEST_SKIP() << "no network namespaces: " << *why;
  testkit::TempDir root;
  testkit::NetNamespace ns;
  NodeSetup s = NodeSetup::Isolated(ns, root.path() / "node");
  // Its output to a file, read after each step: a pipe nobody reads would stall it.
  s.output = root.path() / "out.log";
  Node node(s);
  ASSERT_TRUE(node.WaitForStatus().is_object()) << "step: the node's API\n"
                                                << testkit::ReadFile(*s.output);
  size_t closed_lines = 0;
  auto publisher_closed = [&] {
    const std::string out = testkit::ReadFile(*s.output);
    size_t n = 0;
    for (size_t at = 0; (at = out.find("RTMP publisher closed", at)) != std::string::npos; at++)
      n++;
    return n;
  };

  for (const Trickle& t : kTrickles) {
    SCOPED_TRACE(t.name);
    testkit::ResourceProbe probe(node.pid());
    std::atomic<uint64_t> connected{0}, closed{0};
    Expected<hostile::media::AttackReport> report = Fail("not run");
    auto [ctx, cancel] = sync::WithCancel(sync::Context());
    sync::TaskGroup attack;
    attack.Go([&, ctx = ctx] {
      testkit::InNamespace in(ns);
      report = hostile::media::Trickle(ctx, {.port = 1935,
                                             .duration = kAttack,
                                             .interval = t.interval,
                                             .conns = t.conns,
                                             .connected = &connected,
                                             .closed = &closed});
    });
    const bool stands =
        testkit::Eventually([&] { return connected.load() >= static_cast<uint64_t>(t.conns); },
                            std::chrono::seconds(30));
    if (!stands) attack.Wait();
    ASSERT_TRUE(stands) << "step: the trickling clients connect ("
                        << (report ? report->Summary() : report.error().message()) << ")";

    const auto begun = std::chrono::steady_clock::now();
    auto ff = testkit::Run(ns.Command(FfmpegPublish(s.Rtmp("live/x"), kPublishSeconds, true, true)),
                           "", true);
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_EQ(ff.exit_code, 0) << "step: ffmpeg publishes\n" << ff.output;
    EXPECT_LE(took, kPublishBound)
        << "step: the broadcast of " << kPublishSeconds << " s took "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    // The node has taken the broadcast and is idle again before the clients stop.
    EXPECT_TRUE(testkit::Eventually([&] { return publisher_closed() > closed_lines; },
                                    std::chrono::seconds(30)))
        << "step: the node closes the publisher\n"
        << testkit::ReadFile(*s.output);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, kAttack)
        << "step: the broadcast ended while the clients trickled";
    closed_lines = publisher_closed();

    // The clients go on until the node has closed as many of their connections as stood
    // before the broadcast.
    EXPECT_TRUE(testkit::Eventually([&] { return closed.load() >= static_cast<uint64_t>(t.conns); },
                                    kAttack))
        << "step: the node closes the trickling connections";
    cancel();
    attack.Wait();
    const testkit::ResourceWindow w = probe.Stop();
    ASSERT_TRUE(report) << "step: the attack ran: " << report.error().message();
    SCOPED_TRACE(report->Summary());
    EXPECT_GT(report->closed, 0u) << "step: the node closes trickling connections";
    EXPECT_LE(report->longest_held, ConnServer::kCommandPhaseTimeout + std::chrono::seconds(5))
        << "step: no trickling connection is held past its command phase's deadline";
    EXPECT_TRUE(testkit::WithinBounds(w, {.threads = kThreadsAdded}))
        << "step: the node's threads while the clients come and go";
  }
}

}  // namespace
}  // namespace corvex::flarn_test
