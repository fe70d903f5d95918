/*
 * Checks playlists from the outside, mostly by comparing encoded text with literals. Two helpers
 * build a playlist and a segment, and each test makes its own playlists, so no state passes
 * between tests. Setters for a segment run right after the append they belong to, because they act
 * on the newest one. The second group feeds text to the decoder, in one case text that Encode has
 * just produced, and compares the re-encoded result with it.
 */
#include "relay/media/m3u8/playlist.h"

#include <gtest/gtest.h>

#include <cmath>

namespace corvex::relay::media::m3u8 {
namespace {

// A refused size records a failure and returns null. The tests dereference the result without a
// check, so win must not exceed cap.
std::unique_ptr<MediaPlaylist> New(unsigned win, unsigned cap = 500) {
  auto p = MediaPlaylist::NewMediaPlaylist(win, cap);
  EXPECT_TRUE(p) << p.error().message();
  return p ? std::move(*p) : nullptr;
}

// InsertSegment overwrites SeqId, so seq has an effect only on segments that are appended
// directly.
std::shared_ptr<MediaSegment> Seg(const std::string& uri, double d, uint64_t seq = 0) {
  auto s = std::make_shared<MediaSegment>();
  s->URI = uri;
  s->Duration = d;
  s->SeqId = seq;
  return s;
}

TEST(MediaPlaylist, TextOfAFreshAndOfASlidingPlaylist) {
  auto p = New(3);
  // Encoding before the first append fills the cache, so the comparison further down also shows
  // that appends and removals make it stale.
  EXPECT_EQ(p->Encode(),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:0\n");
  for (int i = 1; i <= 5; i++)
    ASSERT_TRUE(p->AppendSegment(Seg("s" + std::to_string(i) + ".ts", 4)));
  // Two of five segments go, which leaves s3 to s5, exactly the window of 3, and a media sequence
  // of 2.
  ASSERT_TRUE(p->Remove());
  ASSERT_TRUE(p->Remove());
  EXPECT_EQ(p->SeqNo, 2u);
  EXPECT_EQ(p->Encode(),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:2\n#EXT-X-TARGETDURATION:4\n"
            "#EXTINF:4.000,\ns3.ts\n#EXTINF:4.000,\ns4.ts\n#EXTINF:4.000,\ns5.ts\n");
}

TEST(MediaPlaylist, DiscontinuitiesSlidingOutAreCountedInTheText) {
  auto p = New(2);
  ASSERT_TRUE(p->AppendSegment(Seg("a.ts", 4)));
  ASSERT_TRUE(p->AppendSegment(Seg("b.ts", 4)));
  // Has to come before c.ts is appended, or the mark would land on that segment instead of b.ts.
  ASSERT_TRUE(p->SetDiscontinuity());
  ASSERT_TRUE(p->AppendSegment(Seg("c.ts", 4)));
  ASSERT_TRUE(p->Remove());  // a.ts: no discontinuity before it
  EXPECT_EQ(p->Encode(),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:1\n#EXT-X-TARGETDURATION:4\n"
            "#EXT-X-DISCONTINUITY\n#EXTINF:4.000,\nb.ts\n#EXTINF:4.000,\nc.ts\n");
  ASSERT_TRUE(p->Remove());  // b.ts took its discontinuity with it
  const std::string text = p->Encode();
  EXPECT_EQ(text,
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:2\n"
            "#EXT-X-DISCONTINUITY-SEQUENCE:1\n#EXT-X-TARGETDURATION:4\n"
            "#EXTINF:4.000,\nc.ts\n");
  // The texts can match only if decoding restores the media sequence and the discontinuity number
  // as well as the segment.
  auto q = New(2);
  ASSERT_TRUE(q->Decode(text, true));
  EXPECT_EQ(q->DiscontinuitySeq, 1u);
  EXPECT_EQ(q->Encode(), text);
}

TEST(MediaPlaylist, DurationsAndTargetDuration) {
  // 0.1875 is exact in binary, a true tie that goes up to the even 0.188. 2.3745 is not: as a
  // float it lies slightly above the tie and gives 2.375.
  struct Case {
    double d;
    const char* want;
  } cases[] = {
      {3, "3.000"}, {2.3745, "2.375"}, {0.0625, "0.062"}, {0.1875, "0.188"}, {4.0041, "4.004"}};
  for (const auto& c : cases) {
    auto p = New(0);
    ASSERT_TRUE(p->AppendSegment(Seg("a.ts", c.d)));
    EXPECT_NE(p->Encode().find(std::string("#EXTINF:") + c.want + ",\na.ts\n"), std::string::npos)
        << c.d << " gives " << p->Encode();
  }
  auto p = New(0);
  ASSERT_TRUE(p->AppendSegment(Seg("a.ts", 2.5)));
  ASSERT_TRUE(p->AppendSegment(Seg("b.ts", 3.2)));
  EXPECT_NE(p->Encode().find("#EXT-X-TARGETDURATION:4\n"), std::string::npos);
  ASSERT_TRUE(p->Remove());
  ASSERT_TRUE(p->Remove());
  EXPECT_NE(p->Encode().find("#EXT-X-TARGETDURATION:4\n"), std::string::npos) << "never lowered";
  // DurationAsInt does not mark the text stale; the append after it does. 2.1 is then rounded up
  // to 3.
  p->DurationAsInt(true);
  ASSERT_TRUE(p->AppendSegment(Seg("c.ts", 2.1)));
  EXPECT_NE(p->Encode().find("#EXTINF:3,\nc.ts\n"), std::string::npos);
}

// No player can read a duration that is not finite or is negative: such a segment is not
// appended, and the target duration is a whole number from 0 even when a decoded text set
// it past the integer range.
TEST(MediaPlaylist, DurationsNoPlayerCanReadAreRefused) {
  // Matching the text of an untouched playlist shows that a refusal leaves the target duration at
  // 0 too.
  const std::string fresh =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:0\n";
  // -1 is finite but negative, the other values are not finite, so both halves of the duration
  // check are reached.
  for (double d : {-1.0, std::nan(""), double{INFINITY}, -double{INFINITY}}) {
    SCOPED_TRACE(d);
    auto p = New(0);
    auto st = p->AppendSegment(Seg("a.ts", d));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error() == ErrInvalidDuration) << st.error().message();
    EXPECT_EQ(p->Count(), 0u);
    EXPECT_EQ(p->Encode(), fresh);
  }
  // The bounds apply when the target is written: 1e300 and inf saturate at the largest int64,
  // while -5 and nan fail the test for a value above 0 and become 0.
  struct Case {
    const char* target;
    const char* written;
  } cases[] = {
      {"1e300", "9223372036854775807"}, {"inf", "9223372036854775807"}, {"-5", "0"}, {"nan", "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto p = New(0);
    ASSERT_TRUE(p->Decode(std::string("#EXTM3U\n#EXT-X-TARGETDURATION:") + c.target + "\n", false));
    EXPECT_NE(p->Encode().find(std::string("#EXT-X-TARGETDURATION:") + c.written + "\n"),
              std::string::npos)
        << p->Encode();
  }
}

TEST(MediaPlaylist, WindowListsTheOldestAndLimitsHold) {
  auto p = New(3);
  for (int i = 1; i <= 4; i++) ASSERT_TRUE(p->AppendSegment(Seg(std::to_string(i) + ".ts", 1)));
  auto text = p->Encode();
  EXPECT_NE(text.find("3.ts"), std::string::npos);
  EXPECT_EQ(text.find("4.ts"), std::string::npos) << "an over-full window lists its oldest";
  ASSERT_TRUE(p->SetWinSize(0));
  // SetWinSize leaves the cache in place, so without this call the text with three segments would
  // be served again.
  p->ResetCache();
  EXPECT_NE(p->Encode().find("4.ts"), std::string::npos);

  auto full = New(0, 500);
  // These appends fill the ring exactly, so the next one meets equal indexes with a count above 0
  // and is refused.
  for (int i = 0; i < 500; i++) ASSERT_TRUE(full->AppendSegment(Seg("x.ts", 1)));
  auto st = full->AppendSegment(Seg("y.ts", 1));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error() == ErrPlaylistFull);
  EXPECT_EQ(st.error().message(), "playlist is full");
  auto empty = New(1);
  auto rm = empty->Remove();
  ASSERT_FALSE(rm);
  EXPECT_EQ(rm.error().message(), "playlist is empty");
  // One above the capacity is the smallest window that is refused.
  auto big = MediaPlaylist::NewMediaPlaylist(501, 500);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "capacity must be greater than winsize or equal");
}

TEST(MediaPlaylist, CachedTextIsRebuiltOnlyAfterAChange) {
  auto p = New(3);
  ASSERT_TRUE(p->AppendSegment(Seg("a.ts", 1)));
  std::string first = p->Encode();
  // Writes through the shared pointer and so bypasses the methods that set dirty_. Slot 0 holds
  // the first segment appended.
  p->Segments[0]->URI = "changed-behind-its-back.ts";
  EXPECT_EQ(p->Encode(), first) << "no change: the cache is served";
  ASSERT_TRUE(p->AppendSegment(Seg("b.ts", 1)));
  std::string second = p->Encode();
  EXPECT_NE(second.find("changed-behind-its-back.ts"), std::string::npos) << "rebuilt";
  EXPECT_EQ(first.find("b.ts"), std::string::npos) << "an earlier text is never touched";
  // The cache is fresh at this point, so the end tag is added to the cached text and not by a
  // rebuild.
  p->Close();
  EXPECT_TRUE(p->Encode().ends_with("#EXT-X-ENDLIST\n"));
}

TEST(MediaPlaylist, TagsOfTheFeaturesNothingUsesYet) {
  auto p = New(0);
  // With no segment held, Newest returns null and the setter fails.
  EXPECT_FALSE(p->SetDiscontinuity()) << "setters need a segment";
  p->SetDefaultKey("AES-128", "k.bin", "0x01", "", "");
  p->SetDefaultMap("init.mp4", 10, 5);
  p->MediaType = EVENT;
  ASSERT_TRUE(p->AppendSegment(Seg("a.ts", 2)));
  // This key is a different object from the default one, so Build writes a second key tag, in
  // front of the segment.
  ASSERT_TRUE(p->SetKey("AES-128", "k2.bin", "", "identity", "1"));
  ASSERT_TRUE(p->SetDiscontinuity());
  ASSERT_TRUE(p->SetRange(100, 20));
  ASSERT_TRUE(p->SetSCTE("/DAIAAAAAAAAAAAQAAZ/I0VniQAQAgBDVUVJQAAAAH+cAAAAAA==", "1", 10.5));
  DateTime t;
  t.utc = std::chrono::sys_days{std::chrono::year{2024} / 3 / 14} + std::chrono::hours(9) +
          std::chrono::milliseconds(120);
  // 09:00:00.12 UTC is written one hour east, as 10:00:00.12+01:00.
  t.offset_seconds = 3600;
  ASSERT_TRUE(p->SetProgramDateTime(t));
  // Stored without a question mark, which Build puts between the URI and the arguments.
  p->Args = "token=x";
  // SetDefaultMap raised the version to 5, and SetRange, which asks for 4, did not lower it.
  EXPECT_EQ(p->Version(), 5);
  EXPECT_EQ(p->Encode(),
            "#EXTM3U\n#EXT-X-VERSION:5\n"
            "#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\",IV=0x01\n"
            "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=10@5\n"
            "#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-ALLOW-CACHE:NO\n"
            "#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:2\n"
            "#EXT-SCTE35:CUE=\"/DAIAAAAAAAAAAAQAAZ/I0VniQAQAgBDVUVJQAAAAH+cAAAAAA==\",ID=\"1\","
            "TIME=10.5\n"
            "#EXT-X-KEY:METHOD=AES-128,URI=\"k2.bin\",KEYFORMAT=\"identity\","
            "KEYFORMATVERSIONS=\"1\"\n"
            "#EXT-X-DISCONTINUITY\n"
            "#EXT-X-PROGRAM-DATE-TIME:2024-03-14T10:00:00.12+01:00\n"
            "#EXT-X-BYTERANGE:100@20\n"
            "#EXTINF:2.000,\na.ts?token=x\n");
}

TEST(MediaPlaylist, InsertSegmentKeepsTheWindowInOrder) {
  auto p = New(3);
  ASSERT_TRUE(p->InsertSegment(1, Seg("1.ts", 1)));
  ASSERT_TRUE(p->InsertSegment(3, Seg("3.ts", 1)));
  // 2 arrives after 3 and has to be swapped past it.
  ASSERT_TRUE(p->InsertSegment(2, Seg("2.ts", 1)));
  auto dup = p->InsertSegment(3, Seg("again.ts", 1));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error() == ErrSegmentAlreadyExists);
  auto text = p->Encode();
  EXPECT_LT(text.find("1.ts"), text.find("2.ts"));
  EXPECT_LT(text.find("2.ts"), text.find("3.ts"));
  // A fourth segment exceeds the live window of 3, so 1.ts is dropped and SeqNo goes from 0 to 1.
  // The ring of 500 has room for the extra one before the trim.
  ASSERT_TRUE(p->InsertSegment(4, Seg("4.ts", 1)));
  EXPECT_EQ(p->Count(), 3u) << "a live window drops its oldest";
  EXPECT_EQ(p->SeqNo, 1u);
}

}  // namespace
}  // namespace corvex::relay::media::m3u8

namespace corvex::relay::media::m3u8 {
namespace {

TEST(MediaPlaylistDecode, ReadsBackWhatEncodeWrites) {
  // The ring just holds the two segments, and window 0 lists them both.
  auto p = New(0, 2);
  p->SetDefaultKey("AES-128", "k.bin", "", "", "");
  p->MediaType = VOD;
  ASSERT_TRUE(p->AppendSegment(Seg("a.ts", 2.5)));
  // This mark and the range below belong to a.ts; the date set later belongs to b.ts.
  ASSERT_TRUE(p->SetDiscontinuity());
  ASSERT_TRUE(p->SetRange(10, 4));
  ASSERT_TRUE(p->AppendSegment(Seg("b.ts", 3)));
  DateTime t;
  t.utc = std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} + std::chrono::seconds(5);
  // Five hours west, 00:00:05 on 2 January is written as 19:00:05 on 1 January, so the round trip
  // crosses midnight in both directions.
  t.offset_seconds = -5 * 3600;
  ASSERT_TRUE(p->SetProgramDateTime(t));
  // Live is cleared before the first Encode, so Build writes the end tag itself, and decoding
  // turns that tag back into Live being false.
  p->Close();
  p->ResetCache();
  std::string text = p->Encode();

  auto q = New(0, 1);  // too small: decoding grows the ring
  auto st = q->Decode(text, true);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(q->Count(), 2u);
  EXPECT_FALSE(q->Live);
  EXPECT_EQ(q->MediaType, VOD);
  EXPECT_EQ(q->Encode(), text);
}

TEST(MediaPlaylistDecode, StrictErrors) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"#EXT-X-VERSION:3\n", "#EXTM3U absent"},
      {"#EXTM3U\n#EXTM3U\n", "Start tag already seen"},
      {"#EXTM3U\n#EXT-X-VERSION:x\n", "could not parse: \"#EXT-X-VERSION:x\""},
      {"#EXTM3U\n#EXTINF:abc,\na.ts\n",
       "Duration parsing error: strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {"#EXTM3U\n#EXT-X-BYTERANGE:x@1\n",
       "Byterange sub-range length value parsing error: strconv.ParseInt: parsing \"x\": "
       "invalid syntax"},
      {"#EXTM3U\n#EXT-X-BYTERANGE:1@y\n",
       "Byterange sub-range offset value parsing error: strconv.ParseInt: parsing \"y\": "
       "invalid syntax"},
  };
  for (const auto& c : cases) {
    auto p = New(0, 4);
    auto st = p->Decode(c.text, true);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().message(), c.want);
    // A new playlist keeps the strict attempt from influencing this one.
    auto lax = New(0, 4);
    // The text without a start tag is left out here; the other cases must decode without an error
    // once strict mode is off.
    if (std::string(c.want) != "#EXTM3U absent") {
      EXPECT_TRUE(lax->Decode(c.text, false)) << c.text;
    }
  }
}

TEST(MediaPlaylistDecode, DatesInEveryZoneForm) {
  // The four texts name one instant, 09:00:00.12 UTC: the offset is subtracted from the local
  // time, and .12 equals .120.
  for (const char* s : {"2024-03-14T10:00:00.12+01:00", "2024-03-14T10:00:00.12+0100",
                        "2024-03-14T10:00:00.12+01", "2024-03-14T09:00:00.120Z"}) {
    auto t = FullTimeParse(s);
    ASSERT_TRUE(t) << s;
    auto want = std::chrono::sys_days{std::chrono::year{2024} / 3 / 14} + std::chrono::hours(9) +
                std::chrono::milliseconds(120);
    EXPECT_EQ(t->utc, want) << s;
  }
  // A space in place of the T is refused.
  EXPECT_FALSE(FullTimeParse("2024-03-14 10:00:00Z"));
}

}  // namespace
}  // namespace corvex::relay::media::m3u8
