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
#include <string>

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
// A picture large enough for x264 to spend 24 Mbit/s on (with FfmpegPublish's noise).
constexpr const char* kSize = "320x240";

// One pair at one bit rate: a warm-up broadcast that is not measured, so that the overlay's
// tree stands, then one broadcast of each shape. Failures name the rate, the shape and
// the step.
void RunPair(int pair, const std::string& rate, const std::filesystem::path& root) {
  SCOPED_TRACE("at " + rate + "bit/s");
  RelayPair p(pair, root);
  ASSERT_NO_FATAL_FAILURE(p.Start());
  auto ff = p.Publish(4, {.keyint = 2 * kFps, .size = kSize, .bitrate = "2M"});
  ASSERT_EQ(ff.exit_code, 0) << "step: ffmpeg publishes the warm-up\n" << ff.output << p.Logs();
  RelayPair::Broadcast seen;
  ASSERT_NO_FATAL_FAILURE(p.Check(false, 4, 4 * kFps, seen));

  for (const Shape& shape : kShapes) {
    SCOPED_TRACE("a key frame every " + std::to_string(shape.keyint_seconds) + " s");
    ff = p.Publish(kSeconds,
                   {.keyint = shape.keyint_seconds * kFps, .size = kSize, .bitrate = rate});
    ASSERT_EQ(ff.exit_code, 0) << "step: ffmpeg publishes\n" << ff.output << p.Logs();
    ASSERT_NO_FATAL_FAILURE(p.Check(true, kSeconds, kFrames, seen));
    EXPECT_EQ(seen.count, shape.segments) << "step: the first node counts the segments it cut";
    if (shape.keyint_seconds == 10 && !seen.entries.empty()) {
      EXPECT_GE(seen.entries[0].duration, 10 - 2 * kFrame)
          << "step: the first segment runs to the second key frame";
      if (rate != "2M") {
        EXPECT_GT(seen.sizes[0], kLargeSegment) << "step: the 10-s segment is as large as its rate";
      }
    }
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
    EXPECT_TRUE(tasks.Go([&, p] { RunPair(p, kRates[p], root.path()); })) << "pair " << p;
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
    const Status attacking = attack.Go([&, ctx = ctx] {
      testkit::InNamespace in(ns);
      report = hostile::media::Trickle(ctx, {.duration = kAttack,
                                             .interval = t.interval,
                                             .conns = t.conns,
                                             .connected = &connected,
                                             .closed = &closed});
    });
    ASSERT_TRUE(attacking) << "step: the attack's thread: " << attacking.error().message();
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
