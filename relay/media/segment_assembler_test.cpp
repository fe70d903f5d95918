// Reassembly of segments from slices, without a network: the order, repetition and
// bounds of slices, and which assembler a new segment replaces.
#include "relay/media/segment_assembler.h"

#include <gtest/gtest.h>

#include <cmath>

#include "relay/media/download_test_util.h"
#include "relay/media/slices.h"

namespace corvex::relay::media {
namespace {

using testutil::Slice;

std::string Text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(SegmentAssembler, CompletesOnTheLastMissingPartInAnyOrder) {
  SegmentAssembler sa;
  auto s2 = Slice("/k/1.ts", 7, 9, 2, 3, "ccc", 2.5);
  auto s0 = Slice("/k/1.ts", 7, 9, 0, 3, "aaa");
  auto s0again = Slice("/k/1.ts", 7, 9, 0, 3, "XXX");
  auto s1 = Slice("/k/1.ts", 7, 9, 1, 3, "bbb");
  EXPECT_FALSE(sa.AddSegmentSlice(s2));
  EXPECT_FALSE(sa.AddSegmentSlice(s0));
  EXPECT_FALSE(sa.AddSegmentSlice(s0again)) << "a repeated part counts once";
  EXPECT_EQ(sa.Count, 2);
  EXPECT_TRUE(sa.AddSegmentSlice(s1));
  // The identity comes from the first slice given, which was part 2.
  EXPECT_EQ(sa.SeqNo, 7u);
  EXPECT_EQ(sa.Duration, 2.5);
  auto seg = sa.ToSegment();
  ASSERT_TRUE(seg);
  EXPECT_EQ(Text(seg->Data), "aaabbbccc") << "parts in part order, the first copy of part 0";
  EXPECT_EQ(seg->Name, "/k/1.ts");
  EXPECT_EQ(seg->SeqNo, 7u);

  auto again = Slice("/k/1.ts", 7, 9, 1, 3, "bbb");
  EXPECT_TRUE(sa.AddSegmentSlice(again)) << "a completed assembler completes again";
}

TEST(SegmentAssembler, LengthDecidesTheSegment) {
  struct Case {
    const char* what;
    int32_t len;
    std::vector<std::string> parts;
    std::optional<std::string> want;  // nullopt: no segment
  };
  const std::vector<Case> cases = {
      {"exact", 6, {"abc", "def"}, "abcdef"},
      {"short parts leave a zero tail", 8, {"abc", "def"}, std::string("abcdef\0\0", 8)},
      {"half the length", 12, {"abc", "def"}, std::string("abcdef\0\0\0\0\0\0", 12)},
      {"parts far short of the length", 13, {"abc", "def"}, std::nullopt},
      {"one byte for the longest segment",
       static_cast<int32_t>(kStreamByteBudget),
       {"x"},
       std::nullopt},
      {"parts past the length", 5, {"abc", "def"}, std::nullopt},
      {"negative length", -1, {"abc", "def"}, std::nullopt},
      {"empty parts", 0, {"", ""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SegmentAssembler sa;
    bool done = false;
    for (size_t i = 0; i < c.parts.size(); i++) {
      auto s = Slice("n", 1, c.len, static_cast<int32_t>(i), static_cast<int32_t>(c.parts.size()),
                     c.parts[i]);
      done = sa.AddSegmentSlice(s);
    }
    ASSERT_TRUE(done);
    auto seg = sa.ToSegment();
    if (!c.want) {
      EXPECT_FALSE(seg);
    } else {
      ASSERT_TRUE(seg);
      EXPECT_EQ(Text(seg->Data), *c.want);
    }
    EXPECT_LE(sa.BytesHeld(), static_cast<size_t>(std::max(c.len, 0)))
        << "no more slice data held than the segment can take";
  }
}

TEST(SegmentAssembler, RefusesOutOfRangePartsAndUnboundedAnnouncements) {
  {
    SegmentAssembler sa;
    auto first = Slice("n", 1, 4, 0, 2, "ab");
    ASSERT_FALSE(sa.AddSegmentSlice(first));
    for (int32_t part : {2, -1, 1000}) {
      SCOPED_TRACE(part);
      auto s = Slice("n", 1, 4, part, 2, "zz");
      EXPECT_FALSE(sa.AddSegmentSlice(s));
      EXPECT_EQ(sa.Count, 1);
    }
  }
  struct Case {
    int32_t totalParts;
    int64_t len;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {0, 10, false},
      {-5, 10, false},
      {kMaxSegmentParts + 1, 10, false},
      {INT32_MAX, 10, false},
      {1, kStreamByteBudget + 1, false},
      {1, INT32_MAX, false},
      {kMaxSegmentParts, kStreamByteBudget, true},
      {1, -7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "totalParts " << c.totalParts << ", len " << c.len);
    auto s = Slice("n", 1, static_cast<int32_t>(c.len), 0, c.totalParts, "x");
    EXPECT_EQ(AcceptableFirstSlice(s), c.accepted);
    SegmentAssembler sa;
    sa.AddSegmentSlice(s);
    EXPECT_EQ(sa.Segments.size(), c.accepted ? static_cast<size_t>(c.totalParts) : 0u);
    EXPECT_EQ(sa.Count, c.accepted ? 1 : 0);
  }
}

TEST(SegmentCache, ANewSegmentReplacesTheLowestSequenceNumber) {
  SegmentCache cache;
  auto slice = [](const std::string& name, uint64_t seq) {
    return Slice(name, seq, 4, 0, 2, "ab");
  };
  auto add = [&](const std::string& name, uint64_t seq) {
    auto s = slice(name, seq);
    SegmentAssembler* sa = cache.AssemblerFor(s);
    ASSERT_TRUE(sa);
    sa->AddSegmentSlice(s);
  };
  add("a", 5);
  add("b", 3);
  add("c", 3);
  ASSERT_EQ(cache.size(), 3u);
  add("d", 9);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.Find(slice("b", 3))) << "the first of the two lowest goes";
  EXPECT_TRUE(cache.Find(slice("c", 3)));
  EXPECT_TRUE(cache.Find(slice("a", 5)));
  EXPECT_TRUE(cache.Find(slice("d", 9)));
  EXPECT_EQ(cache.BytesHeld(), 6u);
}

// A segment is its name, sequence number and length together: a slice that differs in
// any of them belongs to another segment.
TEST(SegmentCache, SlicesFindTheirSegmentByNameNumberAndLength) {
  SegmentCache cache;
  auto first = Slice("/k/100.ts", 7, 4, 0, 2, "ab");
  SegmentAssembler* sa = cache.AssemblerFor(first);
  ASSERT_TRUE(sa);
  sa->AddSegmentSlice(first);
  EXPECT_EQ(cache.AssemblerFor(Slice("/k/100.ts", 7, 4, 1, 2, "cd")), sa) << "its second part";
  const std::vector<common::proto::Segment> others = {
      Slice("/k/100.ts", 8, 4, 1, 2, "cd"),  // the next segment under the same name
      Slice("/k/100.ts", 7, 6, 1, 2, "cd"),  // another length
      Slice("/k/101.ts", 7, 4, 1, 2, "cd"),  // another name
  };
  for (const auto& o : others) {
    SCOPED_TRACE(o.String());
    EXPECT_EQ(cache.Find(o), nullptr);
  }
}

// A stream's segments in progress hold at most the stream's budget: a segment being fed
// takes the room of those fed least recently, and a completed segment lets its slices go.
// Segments far longer than any fixed cap the budget could be split into are rebuilt whole.
TEST(SegmentCache, SegmentsInProgressStayWithinTheStreamBudget) {
  auto window = stream::BasicHLSVideoStream::NewBasicHLSVideoStream("s", 1, 3);
  SegmentCache cache;
  constexpr int32_t kMiB = 1 << 20;
  constexpr int32_t kParts = 40;  // of 1 MiB: 40 MiB a segment, well past 16 MiB
  const std::string mib(kMiB, 'm');
  auto feed = [&](const std::string& name, uint64_t seq, int from, int to) {
    SliceResult last;
    for (int part = from; part < to; part++) {
      auto s = Slice(name, seq, kParts * kMiB, part, kParts, mib, 10);
      last = cache.AddSlice(s, *window);
      EXPECT_TRUE(last.taken) << name << " part " << part;
      EXPECT_LE(cache.BytesHeld(), static_cast<size_t>(kStreamByteBudget)) << name << " " << part;
    }
    return last;
  };
  feed("/k/a.ts", 1, 0, 39);  // all but the last part
  feed("/k/b.ts", 2, 0, 39);
  EXPECT_EQ(cache.BytesHeld(), size_t{78} * kMiB);
  // A third segment in progress: past 96 MiB it takes the room of the one fed longest ago.
  feed("/k/c.ts", 3, 0, 30);
  EXPECT_FALSE(cache.Find(Slice("/k/a.ts", 1, kParts * kMiB, 0, kParts, "")))
      << "the segment fed least recently gave its room";
  EXPECT_TRUE(cache.Find(Slice("/k/b.ts", 2, kParts * kMiB, 0, kParts, "")));
  EXPECT_EQ(cache.BytesHeld(), size_t{69} * kMiB);

  // b completes whole, and lets its slices go; a repeat of it builds nothing.
  SliceResult done = feed("/k/b.ts", 2, 39, 40);
  ASSERT_TRUE(done.segment) << "the 40 MiB segment was not built";
  EXPECT_EQ(done.segment->Data.size(), size_t{kParts} * kMiB);
  EXPECT_EQ(done.segment->Data.front(), 'm');
  EXPECT_EQ(done.segment->Data.back(), 'm');
  EXPECT_EQ(cache.BytesHeld(), size_t{30} * kMiB);
  EXPECT_FALSE(feed("/k/b.ts", 2, 39, 40).segment) << "a repeat built it again";

  // A first slice announcing more than the budget, or of a duration the window does not
  // take, opens nothing.
  auto huge = Slice("/k/h.ts", 9, static_cast<int32_t>(kStreamByteBudget + 1), 0, 2, "x");
  EXPECT_FALSE(cache.AddSlice(huge, *window).taken);
  auto forever = Slice("/k/f.ts", 9, 4, 0, 2, "x", INFINITY);
  EXPECT_FALSE(cache.AddSlice(forever, *window).taken);
  EXPECT_EQ(cache.size(), 2u);
}

TEST(SegmentToSlices, CutsAtTheSliceSize) {
  std::vector<uint8_t> data(2000000);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7);
  auto slices = SegmentToSlices("/x/1.ts", 4, 3967, data, kSliceSize);
  ASSERT_EQ(slices.size(), 3u);
  std::vector<uint8_t> joined;
  const size_t sizes[] = {921600, 921600, 156800};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(slices[i].data.size(), sizes[i]);
    EXPECT_EQ(slices[i].part, i);
    EXPECT_EQ(slices[i].totalParts, 3);
    EXPECT_EQ(slices[i].len, 2000000);
    EXPECT_EQ(slices[i].seq, 4u);
    EXPECT_EQ(slices[i].duration, 3.967);
    joined.insert(joined.end(), slices[i].data.begin(), slices[i].data.end());
  }
  EXPECT_EQ(joined, data);
  // A segment handed over whole gives the same slices.
  auto moved = SegmentToSlices("/x/1.ts", 4, 3967, std::vector<uint8_t>(data), kSliceSize);
  ASSERT_EQ(moved.size(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(moved[i].Marshal(), slices[i].Marshal()) << i;
  std::vector<uint8_t> one(data.begin(), data.begin() + kSliceSize);
  auto whole = SegmentToSlices("n", 1, 1, std::vector<uint8_t>(one), kSliceSize);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].Marshal(),
            SegmentToSlices("n", 1, 1, std::span(one), kSliceSize)[0].Marshal());
  EXPECT_TRUE(SegmentToSlices("n", 1, 1, std::span<const uint8_t>(), kSliceSize).empty());
  EXPECT_TRUE(SegmentToSlices("n", 1, 1, std::vector<uint8_t>(), kSliceSize).empty());
}

}  // namespace
}  // namespace corvex::relay::media
