/*
 * Checks the log parsers on short sample logs and the coverage count on generated records. The two
 * logs hold the same first segment, once as the publisher writes it and once as the viewer does,
 * and each is also given to the other side's parser to show that neither picks up foreign lines.
 * The coverage test builds its records directly, with times small enough to check by hand.
 */
#include "tests/soak/media_log.h"

#include <gtest/gtest.h>

#include <string>

namespace corvex::soak {
namespace {

// Lines as a publisher and a viewer write them (the level word in its colour codes).
constexpr const char* kPublisherLog =
    "2026-12-18T00:54:27.159Z\t\x1b[34mINFO\x1b[0m\tMedia\tmedia/upload_manager.cpp:129\t"
    "Received RTMP segment: name: /live/0x40/1797555267.ts, len(data): 152280, duration: 3994, "
    "seq: 1\n\n"
    "2026-12-18T00:54:28.000Z\t\x1b[34mINFO\x1b[0m\tMedia\tmedia/upload_manager.cpp:155\t"
    "publishing slice 152400\n"
    "2026-12-18T01:54:31.163+0100\t\x1b[34mINFO\x1b[0m\tMedia\tmedia/upload_manager.cpp:129\t"
    "Received RTMP segment: name: /live/0x40/1797555271.ts, len(data): 152280, duration: 3988, "
    "seq: 2\n\n";
// The slice line names the same file as the segment line but lacks the " === Received segment: "
// marker, so ParseReceived must skip it.
constexpr const char* kViewerLog =
    "2026-12-18T00:54:28.199Z\t\x1b[34mINFO\x1b[0m\tMedia\tmedia/downloader.cpp:173\t"
    "Received slice from QmX: /live/0x40/1797555267.ts, #1, 152400 bytes, 1 of 1\n"
    "2026-12-18T00:54:28.199Z\t\x1b[34mINFO\x1b[0m\tMedia\tmedia/downloader.cpp:216\t"
    " === Received segment: /live/0x40/1797555267.ts - 1, 152280 bytes\n";

TEST(MediaLog, LineStampsInUtcAndWithAnOffset) {
  // The first three stamps are one moment: 01:54:27 less 1 h, and 19:24:27 plus 5 h 30 min, both
  // come to 00:54:27 UTC on the 18th. The epoch case tells a valid 0 from nullopt.
  const struct {
    const char* line;
    std::optional<int64_t> ms;
  } cases[] = {
      {"2026-12-18T00:54:27.159Z\tINFO", 1797555267159},
      {"2026-12-18T01:54:27.159+0100\tINFO", 1797555267159},
      {"2026-12-17T19:24:27.159-0530\tINFO", 1797555267159},
      {"1970-01-01T00:00:00.000Z", 0},
      {"2026-12-18 00:54:27.159Z", std::nullopt},  // no T
      {"2026-12-18T00:54:27Z", std::nullopt},      // no milliseconds
      {"2026-12-18T00:54:27.159+01", std::nullopt},
      {"time=\"2026-12-18T00:54:16Z\" level=info", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LineTimeMs(c.line), c.ms) << c.line;
}

TEST(MediaLog, CutsAndReceivedSegmentsByNameSequenceAndTime) {
  auto cuts = ParseCuts(kPublisherLog);
  ASSERT_EQ(cuts.size(), 2u);
  EXPECT_EQ(cuts[0].name, "/live/0x40/1797555267.ts");
  EXPECT_EQ(cuts[0].seq, 1u);
  EXPECT_EQ(cuts[0].ms, 1797555267159);
  EXPECT_EQ(cuts[1].name, "/live/0x40/1797555271.ts");
  EXPECT_EQ(cuts[1].seq, 2u);
  // Stamped 01:54:31.163+0100, so 00:54:31.163 UTC, 4004 ms after the first cut.
  EXPECT_EQ(cuts[1].ms, 1797555271163);

  auto got = ParseReceived(kViewerLog);
  ASSERT_EQ(got.size(), 1u) << "a slice is not a segment";
  EXPECT_EQ(got[0].name, "/live/0x40/1797555267.ts");
  EXPECT_EQ(got[0].seq, 1u);
  EXPECT_EQ(got[0].ms, 1797555268199);
  EXPECT_TRUE(ParseCuts(kViewerLog).empty());
  EXPECT_TRUE(ParseReceived(kPublisherLog).empty());
}

TEST(MediaLog, CoverageCountsWhatWasDueOutsideTheExcusedSpans) {
  // Cuts every 4 s from 0; a second broadcast reuses the first's numbers under new names,
  // and one name again with another number.
  std::vector<SegmentLine> cuts;
  for (int i = 0; i < 10; i++)
    cuts.push_back({i * 4000, "/s/" + std::to_string(i), uint64_t(i + 1)});
  // Falls on the very end of the {0, 40000} span below; both ends belong to a span, so this cut is
  // due.
  cuts.push_back({40000, "/s/0", 7});
  std::vector<SegmentLine> got;
  for (int i = 0; i < 10; i++) {
    if (i == 3 || i == 6) continue;  // 6 is cut inside the excused span
    // Lateness grows by 100 ms a segment, from 500 for the first to 1400 for the last.
    got.push_back({i * 4000 + 500 + i * 100, "/s/" + std::to_string(i), uint64_t(i + 1)});
  }
  // If this copy replaced the first, /s/0 would be 50000 ms late and the worst figure would show
  // it.
  got.push_back({50000, "/s/0", 1});  // a copy of a segment it had: the first counts

  Coverage c = CoverageOf(cuts, got, {0, 40000}, {{22000, 26000}});
  EXPECT_EQ(c.due, 10u);  // 11 cuts, one excused
  EXPECT_EQ(c.got, 8u);
  ASSERT_EQ(c.missing.size(), 2u);
  EXPECT_EQ(c.missing[0].name, "/s/3");
  EXPECT_EQ(c.missing[1].name, "/s/0") << "the same name with another number is another segment";
  EXPECT_EQ(c.missing[1].seq, 7u);
  EXPECT_EQ(c.worst_late_ms, 500 + 900);

  // Only the cuts at 0, 4000 and 8000 fall in this span, and the last of them is 500 + 200 ms
  // late.
  Coverage before = CoverageOf(cuts, got, {0, 10000});
  EXPECT_EQ(before.due, 3u);
  EXPECT_EQ(before.got, 3u);
  EXPECT_TRUE(before.missing.empty());
  EXPECT_EQ(before.worst_late_ms, 700);
}

}  // namespace
}  // namespace corvex::soak
