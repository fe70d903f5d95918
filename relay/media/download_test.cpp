// Stream download over real live engines on 127.0.0.1: joining and leaving, reassembly
// of what a publisher sends (hostile slices included), events and status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include "platform/sync/line_limiter.h"
#include "platform/testkit/testkit.h"
#include "relay/common/global.h"
#include "relay/common/log_test_util.h"
#include "relay/media/download_manager.h"
#include "relay/media/download_test_util.h"

namespace corvex::relay::media {
namespace {

using namespace std::chrono_literals;
using testutil::Active;
using testutil::Publisher;
using testutil::Slice;
using testutil::Viewer;

std::string LastReceived(const std::string& id) {
  std::lock_guard lock(common::G());
  return common::G().Status.GetOrCreateStreamStatus(id).LastSegmentReceived;
}

// A viewer joined to a publisher's stream, the path between them standing.
struct Joined : testing::Test {
  void SetUp() override {
    viewer.ConnectTo(pub);
    d = viewer.dm->GetOrCreateDownloader(pub.streamID);
    ASSERT_TRUE(d->EnsureJoinStream()) << "joining";
    ASSERT_TRUE(pub.WarmUp(*d)) << "no description reached the viewer in 90 s";
  }
  std::string Seg(size_t size, int64_t ms) {
    return fmt::format("segment {} {} {}", pub.streamID, size, ms);
  }
  std::string SliceLine(size_t size) { return fmt::format("slice {} {}", pub.streamID, size); }
  unsigned WindowCount() {
    auto pl = d->GetStreamPlaylist();
    EXPECT_TRUE(pl);
    return pl && *pl ? (*pl)->Count() : 0;
  }

  testutil::FakeClock clock;
  Publisher pub{testutil::NewStreamID()};
  Viewer viewer{clock.Fn()};
  std::shared_ptr<Downloader> d;
};

TEST_F(Joined, SlicesInAnyOrderMakeOneSegmentAndRepeatsAddNothing) {
  const size_t mark = viewer.rec.Size();
  pub.SendSlice(Slice("/s/1.ts", 1, 6, 2, 3, "c", 2.9999));
  pub.SendSlice(Slice("/s/1.ts", 1, 6, 0, 3, "aa"));
  pub.SendSlice(Slice("/s/1.ts", 1, 6, 1, 3, "bbb"));
  int at = viewer.rec.WaitFor(Seg(6, 2999), mark);
  ASSERT_GE(at, 0) << "the segment of three slices was not completed";
  EXPECT_EQ(viewer.rec.Count(SliceLine(1)) + viewer.rec.Count(SliceLine(2)) +
                viewer.rec.Count(SliceLine(3)),
            3u);
  EXPECT_EQ(LastReceived(pub.streamID), "/s/1.ts");
  auto pl = d->GetStreamPlaylist();
  ASSERT_TRUE(pl && *pl) << "the window holds no segment";
  ASSERT_EQ((*pl)->Count(), 1u);
  auto uri = (*pl)->Segments[0]->URI;
  auto seg = d->GetHLSSegment(uri);
  ASSERT_TRUE(seg) << uri;
  EXPECT_EQ(std::string((*seg)->Data.begin(), (*seg)->Data.end()), "aabbbc");

  // A repeat of a completed segment's slice counts as a slice and nothing more: the
  // segment is not counted again, and the window stays as it was.
  pub.SendSlice(Slice("/s/1.ts", 1, 6, 1, 3, "bbb"));
  ASSERT_TRUE(pub.Sync(*d, "after the repeat"));
  EXPECT_EQ(viewer.rec.Count(SliceLine(3)), 2u) << "the repeated slice was not counted";
  EXPECT_EQ(viewer.rec.Count(Seg(6, 2999)), 1u) << "the segment was counted twice";
  EXPECT_EQ(WindowCount(), 1u);
}

// Two segments under one name (a publisher naming them by the wall-clock second, cutting
// twice within one) are two segments: each reaches the window and is counted once, with
// its own size.
TEST_F(Joined, TwoSegmentsOfOneNameAreBothKept) {
  const size_t mark = viewer.rec.Size();
  pub.SendSlice(Slice("/s/9.ts", 4, 4, 0, 1, "four", 4));
  pub.SendSlice(Slice("/s/9.ts", 5, 2, 0, 1, "ok", 1.5));
  ASSERT_GE(viewer.rec.WaitFor(Seg(4, 4000), mark), 0) << "the first segment";
  ASSERT_GE(viewer.rec.WaitFor(Seg(2, 1500), mark), 0) << "the second segment of the name";
  pub.SendSlice(Slice("/s/9.ts", 5, 2, 0, 1, "ok", 1.5));  // a true repeat
  ASSERT_TRUE(pub.Sync(*d, "after both"));
  EXPECT_EQ(viewer.rec.Count(Seg(4, 4000)), 1u);
  EXPECT_EQ(viewer.rec.Count(Seg(2, 1500)), 1u);
  auto pl = d->GetStreamPlaylist();
  ASSERT_TRUE(pl && *pl);
  ASSERT_EQ((*pl)->Count(), 2u);
  std::string joined;
  double total = 0;
  for (unsigned i = 0; i < (*pl)->Count(); i++) {
    auto seg = d->GetHLSSegment((*pl)->Segments[i]->URI);
    ASSERT_TRUE(seg);
    joined += std::string((*seg)->Data.begin(), (*seg)->Data.end());
    total += (*pl)->Segments[i]->Duration;
  }
  EXPECT_EQ(joined, "fourok");
  EXPECT_DOUBLE_EQ(total, 5.5);
}

// The resident memory of this process, in bytes.
size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A peer announcing the longest segment there may be and sending one byte of it: refused,
// and the node's memory does not grow by the announced lengths.
TEST_F(Joined, AHugeSegmentOfOneByteIsRefusedAndMemoryStaysFlat) {
  const size_t before = ResidentBytes();
  const size_t mark = viewer.rec.Size();
  constexpr int kSegments = 24;  // 2.25 GiB announced in all
  for (int i = 0; i < kSegments; i++) {
    pub.SendSlice(Slice(fmt::format("/b/{}.ts", i), 200 + i,
                        static_cast<int32_t>(kStreamByteBudget), 0, 1, "x"));
    if (i % 6 == 5) ASSERT_TRUE(pub.Sync(*d, fmt::format("after huge {}", i)));
  }
  EXPECT_EQ(viewer.rec.Count(SliceLine(1)), static_cast<size_t>(kSegments));
  for (const auto& line : viewer.rec.Lines()) {
    EXPECT_NE(line.rfind("segment ", 0), 0u) << "a huge segment of one byte was taken: " << line;
  }
  EXPECT_EQ(WindowCount(), 0u);
  EXPECT_LE(d->BytesHeld(), kSegmentCacheSize);
  const size_t after = ResidentBytes();
  // Less than one announced segment: the old way, zero-filled to its announced length, the
  // window alone held three of them.
  EXPECT_LT(after, before + static_cast<size_t>(kStreamByteBudget) / 2)
      << "resident memory grew from " << before << " to " << after << " bytes";
  EXPECT_TRUE(d->Joined());

  // A segment whose parts fall a little short still comes, with its zero tail.
  pub.SendSlice(Slice("/b/short.ts", 300, 8, 0, 1, "abcdef"));
  ASSERT_GE(viewer.rec.WaitFor(Seg(8, 2000), mark), 0);
}

TEST_F(Joined, HostileSlicesLeaveTheDownloadHealthyAndBounded) {
  const size_t mark = viewer.rec.Size();
  // Announcements no segment may make: refused before anything is allocated.
  pub.SendSlice(Slice("/h/huge-parts.ts", 50, 10, 0, kMaxSegmentParts + 1, "x"));
  pub.SendSlice(
      Slice("/h/huge-len.ts", 51, static_cast<int32_t>(kStreamByteBudget + 1), 0, 1, "x"));
  // Durations no playlist may list: the segment is refused with its first slice.
  for (double d : {-1.0, std::nan(""), double{INFINITY}, 1e300})
    pub.SendSlice(Slice(fmt::format("/h/duration-{}.ts", d), 60, 1, 0, 1, "x", d));
  pub.SendSlice(Slice("/h/no-parts.ts", 52, 10, 0, 0, "x"));
  pub.SendSlice(Slice("/h/neg-parts.ts", 53, 10, 0, -3, "x"));
  ASSERT_TRUE(pub.Sync(*d, "after refused")) << "the viewer stopped handling messages";
  // Segments that never finish, more of them than the cache holds, and data far past
  // what their first slices announced.
  const std::string big(64 * 1024, 'z');
  for (int i = 0; i < 8; i++) {
    pub.SendSlice(Slice(fmt::format("/h/open-{}.ts", i), 10 + i, 16, 0, 4, big));
    pub.SendSlice(Slice(fmt::format("/h/open-{}.ts", i), 10 + i, 16, 1, 4, "yy"));
    pub.SendSlice(Slice(fmt::format("/h/open-{}.ts", i), 10 + i, 16, 1, 4, "yy"));
    if (i % 3 == 2) ASSERT_TRUE(pub.Sync(*d, fmt::format("after open {}", i)));
  }
  // Out-of-range parts of a segment that then completes.
  pub.SendSlice(Slice("/h/good.ts", 100, 4, 1, 2, "cd"));
  pub.SendSlice(Slice("/h/good.ts", 100, 4, 2, 2, "zz"));
  pub.SendSlice(Slice("/h/good.ts", 100, 4, -1, 2, "zz"));
  pub.SendSlice(Slice("/h/good.ts", 100, 4, 0, 2, "ab"));
  ASSERT_GE(viewer.rec.WaitFor(Seg(4, 2000), mark), 0)
      << "a well-formed segment after hostile slices was not completed";

  EXPECT_EQ(viewer.rec.Count(SliceLine(big.size())), 8u) << "each opening slice was counted";
  EXPECT_EQ(viewer.rec.Count(SliceLine(1)), 0u) << "a refused first slice was counted";
  EXPECT_LE(d->AssemblersHeld(), kSegmentCacheSize);
  EXPECT_LE(d->BytesHeld(), kSegmentCacheSize * 16) << "data past the announced lengths is held";
  EXPECT_TRUE(d->Joined());
  auto pl = d->GetStreamPlaylist();
  ASSERT_TRUE(pl && *pl);
  EXPECT_EQ((*pl)->Count(), 1u) << "only the good segment reached the window";
  auto seg = d->GetHLSSegment((*pl)->Segments[0]->URI);
  ASSERT_TRUE(seg);
  EXPECT_EQ(std::string((*seg)->Data.begin(), (*seg)->Data.end()), "abcd");

  // Undecodable data is skipped and the download goes on; its lines spend the sender's
  // budget.
  common::testutil::CapturedLog log;
  constexpr int kJunk = 20;
  for (int i = 0; i < kJunk; i++) {
    std::vector<uint8_t> junk = {0x0a, 0xff, 0xff, static_cast<uint8_t>(i)};
    ASSERT_TRUE(pub.topic->Publish(sync::Context(), junk));
  }
  const size_t mark2 = viewer.rec.Size();
  pub.SendSlice(Slice("/h/after.ts", 101, 2, 0, 1, "ok"));
  EXPECT_GE(viewer.rec.WaitFor(Seg(2, 2000), mark2), 0) << "no segment after undecodable data";
  size_t invalid = 0;
  for (const auto& m : log.Messages()) invalid += m.rfind("Received invalid data", 0) == 0;
  EXPECT_GE(invalid, 1u);
  EXPECT_LE(invalid, sync::LineLimiter::Options().burst)
      << "step: the lines of " << kJunk << " undecodable messages from one peer";
}

TEST_F(Joined, IdleStreamIsLeftAfterFiveMinutesAndTheNextRequestJoinsAgain) {
  common::testutil::CapturedLog log;
  const auto level = common::LoggerLevel("Media");
  common::SetLoggerLevel("Media", common::Level::kDebug);
  const size_t mark = viewer.rec.Size();
  pub.SendSlice(Slice("/i/1.ts", 1, 2, 0, 1, "ok"));
  ASSERT_GE(viewer.rec.WaitFor(Seg(2, 2000), mark), 0) << "no segment";
  auto pl = d->GetStreamPlaylist();
  ASSERT_TRUE(pl && *pl);
  const std::string uri = (*pl)->Segments[0]->URI;

  clock.Advance(kIdleTimeout - 1s);
  std::this_thread::sleep_for(2500ms);  // a few watch ticks
  EXPECT_TRUE(d->Joined()) << "left before five minutes without a request";
  EXPECT_EQ(viewer.rec.Count("end " + pub.streamID), 0u);

  const size_t before = viewer.rec.Size();
  clock.Advance(1s);
  ASSERT_GE(viewer.rec.WaitFor("end " + pub.streamID, before), 0)
      << "not left after five idle minutes";
  EXPECT_GE(viewer.rec.WaitFor("leave " + pub.streamID, before), 0);
  EXPECT_FALSE(d->Joined());
  EXPECT_FALSE(Active(pub.streamID));
  EXPECT_EQ(viewer.dm->GetDownloader(pub.streamID), d) << "the registry keeps the entry";
  EXPECT_EQ(d->GetStreamInfo().Name.rfind("warm-", 0), 0u) << "the description survives";
  // The leave is the download task's normal end: said at debug level, not as an error.
  auto ended = [&](common::Level at) {
    std::lock_guard lock(log.mu_);
    for (const auto& e : log.entries)
      if (e.level == at && e.message.find("Failed to get next message") == 0) return true;
    return false;
  };
  EXPECT_TRUE(testkit::Eventually([&] { return ended(common::Level::kDebug); }))
      << "step: the download task ends";
  EXPECT_FALSE(ended(common::Level::kError));
  if (level) common::SetLoggerLevel("Media", *level);

  // A URI of the earlier join: joined again, and the new window does not hold it.
  const size_t rejoin = viewer.rec.Size();
  auto seg = d->GetHLSSegment(uri);
  ASSERT_FALSE(seg);
  EXPECT_EQ(seg.error(), stream::ErrNotFound);
  EXPECT_GE(viewer.rec.WaitFor("start " + pub.streamID, rejoin, 1s), 0);
  EXPECT_TRUE(d->Joined());
  EXPECT_TRUE(Active(pub.streamID));
}

TEST(DownloadManager, TheThirdJoinLeavesTheLeastRecentlyRequested) {
  testutil::FakeClock clock;
  Viewer v(clock.Fn());
  const std::string a = testutil::NewStreamID(), b = testutil::NewStreamID(),
                    c = testutil::NewStreamID();
  ASSERT_TRUE(v.dm->GetOrCreateDownloader(a)->EnsureJoinStream()) << "joining a";
  clock.Advance(1s);
  ASSERT_TRUE(v.dm->GetOrCreateDownloader(b)->EnsureJoinStream()) << "joining b";
  clock.Advance(1s);
  ASSERT_TRUE(v.dm->GetOrCreateDownloader(a)->GetStreamPlaylist()) << "requesting a again";
  clock.Advance(1s);
  const size_t mark = v.rec.Size();
  ASSERT_TRUE(v.dm->GetOrCreateDownloader(c)->EnsureJoinStream()) << "joining c";

  int start = v.rec.WaitFor("start " + c, mark, 1s);
  int end = v.rec.WaitFor("end " + b, mark, 1s);
  int sub = v.rec.WaitFor("subscribe " + c, mark, 1s);
  ASSERT_GE(start, 0);
  ASSERT_GE(end, 0) << "b, requested least recently, was not left";
  ASSERT_GE(sub, 0);
  EXPECT_LT(start, end);
  EXPECT_LT(end, sub) << "the room is made before the new subscription";
  EXPECT_EQ(v.rec.Count("end " + a), 0u) << "a was requested more recently than b";
  EXPECT_EQ(v.rec.Count("leave " + b), 1u);
  EXPECT_TRUE(v.dm->GetDownloader(a)->Joined());
  EXPECT_FALSE(v.dm->GetDownloader(b)->Joined());
  EXPECT_TRUE(v.dm->GetDownloader(c)->Joined());
  EXPECT_TRUE(Active(a));
  EXPECT_FALSE(Active(b));
  EXPECT_TRUE(Active(c));

  // Equal request times: the joining stream still stays.
  const std::string e = testutil::NewStreamID();
  ASSERT_TRUE(v.dm->GetOrCreateDownloader(e)->EnsureJoinStream());
  EXPECT_TRUE(v.dm->GetDownloader(e)->Joined());
  int joinedCount = 0;
  for (auto& id : {a, b, c, e}) joinedCount += v.dm->GetDownloader(id)->Joined();
  EXPECT_EQ(joinedCount, 2);
}

TEST(DownloadManager, AFailedSubscriptionIsUndoneAndReturned) {
  Viewer v;
  v.nw.failSubscribe = true;
  const std::string id = testutil::NewStreamID();
  auto d = v.dm->GetOrCreateDownloader(id);
  auto pl = d->GetStreamPlaylist();
  ASSERT_FALSE(pl);
  EXPECT_EQ(pl.error().message(), "test: subscribe refused");
  auto lines = v.rec.Lines();
  std::vector<std::string> want = {"start " + id, "subscribe " + id, "end " + id};
  EXPECT_EQ(lines, want);
  EXPECT_FALSE(d->Joined());
  EXPECT_FALSE(Active(id));
  v.nw.failSubscribe = false;
  EXPECT_TRUE(d->EnsureJoinStream()) << "a later request joins";
}

TEST(DownloadManager, StopAndRemove) {
  Viewer v;
  const std::string id = testutil::NewStreamID();
  v.dm->StopDownloader(id, true);
  EXPECT_EQ(v.rec.Size(), 0u) << "an unregistered stream: nothing happens";
  EXPECT_FALSE(v.dm->GetDownloader(id));

  auto d = v.dm->GetOrCreateDownloader(id);
  v.dm->StopDownloader(id, false);
  EXPECT_EQ(v.rec.Lines(), std::vector<std::string>{"end " + id}) << "an idle stop still ends";
  {
    std::lock_guard lock(common::G());
    EXPECT_EQ(common::G().Status.Watch.Streams.count(id), 1u) << "status entry created";
  }
  EXPECT_TRUE(v.dm->GetDownloader(id));

  ASSERT_TRUE(d->EnsureJoinStream());
  auto info = v.dm->ListStream();
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].StreamID, id);
  EXPECT_TRUE(info[0].Downloading);
  v.dm->StopDownloader(id, true);
  EXPECT_FALSE(v.dm->GetDownloader(id));
  EXPECT_EQ(v.rec.Count("leave " + id), 1u);
  EXPECT_FALSE(d->Joined());
  EXPECT_TRUE(v.dm->ListStream().empty());
}

// A request that still holds a downloader which a stop with removal took out of the
// registry is refused: the stream is not joined again outside the registry, where nothing
// would ever leave it, and the two-stream limit counts only what the registry holds.
TEST(DownloadManager, ARemovedDownloaderIsNotJoinedAgainByARequestThatHoldsIt) {
  Viewer v;
  const std::string id = testutil::NewStreamID();
  auto held = v.dm->GetOrCreateDownloader(id);
  ASSERT_TRUE(held->EnsureJoinStream()) << "step: the first join";
  v.dm->StopDownloader(id, true);
  EXPECT_EQ(v.rec.Count("leave " + id), 1u) << "step: the stop leaves the topic";
  EXPECT_EQ(v.rec.Count("end " + id), 1u);

  {
    SCOPED_TRACE("step: requests on the removed downloader");
    auto pl = held->GetStreamPlaylist();
    ASSERT_FALSE(pl);
    EXPECT_EQ(pl.error(), ErrDownloaderRemoved);
    auto seg = held->GetHLSSegment(id + "_1_1.ts");
    ASSERT_FALSE(seg);
    EXPECT_EQ(seg.error(), ErrDownloaderRemoved);
    EXPECT_FALSE(held->EnsureJoinStream());
    EXPECT_FALSE(held->Joined());
    EXPECT_FALSE(Active(id));
  }
  const size_t mark = v.rec.Size();
  held.reset();  // the request lets go
  EXPECT_EQ(v.rec.Size(), mark) << "step: letting go raised or left something more";
  EXPECT_EQ(v.rec.Count("start " + id), 1u) << "joined again after the removal";
  EXPECT_EQ(v.rec.Count("subscribe " + id), 1u);
  EXPECT_FALSE(v.dm->GetDownloader(id)) << "the registry forgot the stream";
  EXPECT_TRUE(v.dm->ListStream().empty());
  EXPECT_FALSE(Active(id));

  {
    SCOPED_TRACE("step: two other streams, then the removed one again");
    const std::string a = testutil::NewStreamID(), b = testutil::NewStreamID();
    ASSERT_TRUE(v.dm->GetOrCreateDownloader(a)->EnsureJoinStream());
    ASSERT_TRUE(v.dm->GetOrCreateDownloader(b)->EnsureJoinStream());
    EXPECT_EQ(v.rec.Count("end " + a) + v.rec.Count("end " + b), 0u)
        << "a stream was left to make room for one that is not joined";
    auto again = v.dm->GetOrCreateDownloader(id);
    ASSERT_TRUE(again->EnsureJoinStream()) << "a new request for the removed stream joins";
    EXPECT_EQ(v.rec.Count("start " + id), 2u);
    size_t joined = 0;
    for (const auto& info : v.dm->ListStream()) joined += info.Downloading;
    EXPECT_EQ(joined, kMaxJoined);
    EXPECT_EQ(v.rec.Count("subscribe " + a) + v.rec.Count("subscribe " + b) +
                  v.rec.Count("subscribe " + id),
              v.rec.Count("leave " + a) + v.rec.Count("leave " + b) + v.rec.Count("leave " + id) +
                  kMaxJoined)
        << "subscriptions left behind";

    // The registry going with streams joined leaves them.
    again.reset();
    v.dm.reset();
    EXPECT_EQ(v.rec.Count("subscribe " + a) + v.rec.Count("subscribe " + b) +
                  v.rec.Count("subscribe " + id),
              v.rec.Count("leave " + a) + v.rec.Count("leave " + b) + v.rec.Count("leave " + id));
    EXPECT_FALSE(Active(a) || Active(b) || Active(id));
  }
}

}  // namespace
}  // namespace corvex::relay::media
