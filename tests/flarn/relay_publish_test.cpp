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

#include <filesystem>
#include <string>

#include "platform/sync/task_group.h"
#include "platform/testkit/netns.h"
#include "platform/testkit/testkit.h"
#include "tests/flarn/broadcast_test_util.h"

namespace corvex::flarn_test {
namespace {

constexpr int kPairs = 2;
constexpr int kRuns = 5;
constexpr int kSeconds = 10;
constexpr int kFps = 25;  // FfmpegPublish's
constexpr int kFrames = kSeconds * kFps;

// One pair of nodes and its broadcasts; failures name the pair, the run and the step.
void RunPair(int pair, int runs, const std::filesystem::path& root) {
  SCOPED_TRACE("pair " + std::to_string(pair));
  RelayPair p(pair, root);
  ASSERT_NO_FATAL_FAILURE(p.Start());
  for (int run = 0; run <= runs; run++) {
    const bool measured = run > 0;
    SCOPED_TRACE(measured ? "run " + std::to_string(run) : std::string("the warm-up run"));
    auto ff = p.Publish(kSeconds, {.preset = "", .keyint = 2 * kFps});
    ASSERT_EQ(ff.exit_code, 0) << "step: ffmpeg publishes\n" << ff.output << p.Logs();
    RelayPair::Broadcast seen;
    ASSERT_NO_FATAL_FAILURE(p.Check(measured, kSeconds, kFrames, seen));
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
