#include "relay/media/stream/hls_window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <regex>

namespace corvex::relay::media::stream {
namespace {

std::shared_ptr<const HLSSegment> Seg(const std::string& name, double d = 4,
                                      std::vector<uint8_t> data = {1, 2, 3}, uint64_t seq = 0) {
  auto s = std::make_shared<HLSSegment>();
  s->Name = name;
  s->SeqNo = seq;
  s->Duration = d;
  s->Data = std::move(data);
  return s;
}

// The URI the window gives its n-th segment, from the first one it handed out.
std::string Uri(const std::string& first, int n) {
  return first.substr(0, first.rfind('_') + 1) + std::to_string(n) + ".ts";
}

TEST(HLSWindow, SlidesOverItsMaximumAndNamesSegmentsInOrder) {
  const std::string id = "0x" + std::string(40, 'a');
  auto w = BasicHLSVideoStream::NewBasicHLSVideoStream(id, 1, 3);
  ASSERT_TRUE(w);
  auto none = w->GetStreamPlaylist();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr) << "no playlist and no error before the minimum";

  ASSERT_TRUE(w->AddHLSSegment(Seg("seg_a")));
  auto pl = w->GetStreamPlaylist();
  ASSERT_TRUE(pl && *pl);
  std::string first = (*pl)->Segments[0]->URI;
  EXPECT_TRUE(first.starts_with(id + "_")) << first;
  EXPECT_TRUE(first.ends_with("_1.ts")) << first;
  EXPECT_EQ(first.find('/'), std::string::npos);

  // A table of what each addition leaves: held URIs (by n) and the sequence number.
  struct Step {
    std::string name;
    uint64_t seq;
    size_t len;
    std::vector<int> held;
    uint64_t media_sequence;
    bool repeat;
  } steps[] = {
      {"seg_b", 0, 3, {1, 2}, 0, false},
      {"seg_a", 0, 3, {1, 2}, 0, true},      // a repeat of a held one: ignored, n not used up
      {"seg_a", 1, 3, {1, 2, 3}, 0, false},  // the same name, another number: its own segment
      {"seg_a", 1, 4, {2, 3, 4}, 1, false},  // and another length
      {"seg_d", 0, 3, {3, 4, 5}, 2, false},
      {"seg_a", 0, 3, {4, 5, 6}, 3, false},  // its earlier copy slid out: added again
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << s.name << " #" << s.seq << ", " << s.len << " bytes");
    auto seg = Seg(s.name, 4, std::vector<uint8_t>(s.len, 7), s.seq);
    const bool repeat = w->HoldsSegment(*seg);
    ASSERT_TRUE(w->AddHLSSegment(seg));
    EXPECT_EQ(repeat, s.repeat);
    for (int n = 1; n <= 6; n++) {
      bool want = std::find(s.held.begin(), s.held.end(), n) != s.held.end();
      auto got = w->GetHLSSegment(Uri(first, n));
      EXPECT_EQ(got.has_value(), want) << "segment " << n;
      if (!got) {
        EXPECT_TRUE(got.error() == ErrNotFound) << got.error().message();
      }
    }
    EXPECT_EQ((*pl)->SeqNo, s.media_sequence);
    std::string text = (*pl)->Encode();
    for (int n : s.held) EXPECT_NE(text.find(Uri(first, n)), std::string::npos) << text;
  }
  EXPECT_EQ(w->GetHLSSegment("nope").error().message(), "Not Found");
  EXPECT_EQ(w->String(), "StreamID: " + id + ", Type: 1155556, len: 3");
}

// A two-packet transport stream: a PAT, then a video packet with an adaptation field whose
// PES header carries `pts` (90 kHz ticks).
std::vector<uint8_t> TsStartingAt(uint64_t pts) {
  std::vector<uint8_t> ts(2 * 188, 0xFF);
  uint8_t* pat = ts.data();
  pat[0] = 0x47, pat[1] = 0x40, pat[2] = 0x00, pat[3] = 0x10;
  pat[4] = 0x00, pat[5] = 0x00, pat[6] = 0xB0;  // pointer field, table 0
  uint8_t* v = ts.data() + 188;
  v[0] = 0x47, v[1] = 0x41, v[2] = 0x00, v[3] = 0x30;  // PID 0x100, start, adaptation + payload
  v[4] = 7, v[5] = 0x50;                               // adaptation field of 7 bytes (PCR flag)
  uint8_t* pes = v + 12;
  const uint8_t head[] = {0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 5};
  std::copy(std::begin(head), std::end(head), pes);
  pes[9] = static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E));
  pes[10] = static_cast<uint8_t>(pts >> 22);
  pes[11] = static_cast<uint8_t>(0x01 | ((pts >> 14) & 0xFE));
  pes[12] = static_cast<uint8_t>(pts >> 7);
  pes[13] = static_cast<uint8_t>(0x01 | ((pts << 1) & 0xFE));
  return ts;
}

TEST(HLSWindow, ANewBroadcastIsListedAfterADiscontinuity) {
  constexpr uint64_t kSecond = 90000, kClock = uint64_t{1} << 33;
  struct Step {
    uint64_t seq;
    std::optional<uint64_t> pts;  // none: data that is not a transport stream
    bool discontinuity;
    const char* why;
  } steps[] = {
      {1, 10 * kSecond, false, "the first segment"},
      {2, 14 * kSecond, false, "the broadcast goes on"},
      {3, 18 * kSecond, false, "and on"},
      {1, kSecond / 10, true, "a new publish session: numbered from 1, its clock from 0"},
      {2, 4 * kSecond, false, "the new session goes on"},
      {3, kSecond, true, "the broadcaster's clock began again within the session"},
      {1, kClock - 6 * kSecond, true, "a new session near the end of the 33-bit clock"},
      {2, kClock - 2 * kSecond, false, "the new session goes on"},
      {3, 2 * kSecond, false, "the clock wrapped: forward, not back"},
      {4, std::nullopt, false, "no time to compare: the number rises"},
  };
  auto w = BasicHLSVideoStream::NewBasicHLSVideoStream("s", 1, 3);
  ASSERT_TRUE(w);
  int k = 0;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.why);
    auto data = st.pts ? TsStartingAt(*st.pts) : std::vector<uint8_t>{1, 2, 3};
    ASSERT_TRUE(w->AddHLSSegment(Seg("n" + std::to_string(k++), 4, data, st.seq)));
    const std::string text = (*w->GetStreamPlaylist())->Encode();
    const std::string before_newest = text.substr(0, text.rfind("#EXTINF"));
    EXPECT_EQ(before_newest.ends_with("#EXT-X-DISCONTINUITY\n"), st.discontinuity) << text;
  }
  // Three discontinuities were listed and have slid out; players count them.
  const std::string text = (*w->GetStreamPlaylist())->Encode();
  EXPECT_NE(text.find("#EXT-X-DISCONTINUITY-SEQUENCE:3\n"), std::string::npos) << text;
}

// A segment whose duration no player could wait on is refused with its segment, and the
// playlist stays readable: every target duration a whole number from 0, every EXTINF a
// finite number. Each row follows two segments of 3 s and is followed by one.
TEST(HLSWindow, ADurationFarOrUnreadableIsRefusedWithItsSegment) {
  struct Row {
    double duration;
    bool taken;
  } rows[] = {{3.0, true},    {-1, false},  {std::nan(""), false}, {INFINITY, false},
              {1e300, false}, {59.5, true}, {12.1, true},          {600.5, false}};
  const std::regex target("#EXT-X-TARGETDURATION:([0-9]+)\n");
  const std::regex extinf("#EXTINF:([^,\n]*),");
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "duration " << row.duration);
    auto w = BasicHLSVideoStream::NewBasicHLSVideoStream("s", 1, 3);
    ASSERT_TRUE(w->AddHLSSegment(Seg("a", 3.0)));
    ASSERT_TRUE(w->AddHLSSegment(Seg("b", 3.0)));
    EXPECT_EQ(w->AcceptsDuration(row.duration), row.taken);
    auto st = w->AddHLSSegment(Seg("row", row.duration));
    EXPECT_EQ(st.has_value(), row.taken);
    if (!st) {
      EXPECT_TRUE(st.error() == ErrSegmentDuration) << st.error().message();
    }
    ASSERT_TRUE(w->AddHLSSegment(Seg("c", 3.0)));
    const std::string text = (*w->GetStreamPlaylist())->Encode();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, target)) << text;
    EXPECT_EQ(std::stoll(m[1]), row.taken ? static_cast<long long>(std::ceil(row.duration)) : 3)
        << text;
    int entries = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), extinf), end; it != end; ++it) {
      entries++;
      EXPECT_TRUE(std::isfinite(std::stod((*it)[1]))) << text;
    }
    EXPECT_EQ(entries, 3) << text;
    EXPECT_EQ(text.find("row") == std::string::npos, true) << "URIs are the window's own";
    EXPECT_EQ(w->BytesHeld(), 9u);
  }
  // Beyond the floor, a duration comes within a few times the longest held.
  auto w = BasicHLSVideoStream::NewBasicHLSVideoStream("s", 1, 3);
  ASSERT_TRUE(w->AddHLSSegment(Seg("a", 50)));
  EXPECT_TRUE(w->AcceptsDuration(200));
  EXPECT_FALSE(w->AcceptsDuration(201));
  ASSERT_TRUE(w->AddHLSSegment(Seg("b", 200)));
  EXPECT_TRUE(w->AcceptsDuration(kMaxDuration));
  EXPECT_FALSE(w->AcceptsDuration(kMaxDuration + 1)) << "and never beyond the most";
}

// The window holds at most its bytes as well as its count; the newest segment always stays.
TEST(HLSWindow, SlidesOverItsByteBudget) {
  auto w = BasicHLSVideoStream::NewBasicHLSVideoStream("s", 1, 3, 10);
  struct Step {
    const char* name;
    size_t size;
    unsigned count;
    size_t bytes;
  } steps[] = {
      {"a", 4, 1, 4},  {"b", 4, 2, 8},   {"c", 4, 2, 8},
      {"d", 2, 3, 10}, {"e", 20, 1, 20}, {"f", 1, 1, 1},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    ASSERT_TRUE(w->AddHLSSegment(Seg(st.name, 4, std::vector<uint8_t>(st.size, 1))));
    auto pl = *w->GetStreamPlaylist();
    EXPECT_EQ(pl->Count(), st.count);
    EXPECT_EQ(w->BytesHeld(), st.bytes);
  }
}

// A segment numbered below the previous one is a new session when it was cut later (the
// names' seconds rise along a stream), and late when it was cut earlier: a new session is
// listed after a discontinuity, a late segment is refused. Names of another form cannot
// tell: such a segment is taken as a new session (ANewBroadcastIsListedAfterADiscontinuity).
TEST(HLSWindow, ALateSegmentIsRefusedAndARestartListed) {
  struct Step {
    uint64_t seq;
    const char* name;
    bool taken;
    bool discontinuity;
    const char* why;
  } steps[] = {
      {5, "/live/k/100.ts", true, false, "the first segment"},
      {6, "/live/k/104.ts", true, false, "the next"},
      {5, "/live/k/99.ts", false, false, "completed after #6, cut before it: late"},
      {7, "/live/k/108.ts", true, false, "the session goes on"},
      {1, "/live/k/109.ts", true, true, "numbered from 1 and cut later: a new session"},
      {2, "/live/k/113.ts", true, false, "the new session goes on"},
      {1, "/live/k/111.ts", false, false, "numbered below #2 and cut before it: late"},
      {20, "/live/k/120.ts", true, false, "the session goes on, some segments missed"},
      {3, "/live/k/60.ts", true, true, "far below, cut earlier: a session on a clock set back"},
  };
  auto w = BasicHLSVideoStream::NewBasicHLSVideoStream("s", 1, 3);
  for (const auto& st : steps) {
    SCOPED_TRACE(st.why);
    auto seg = Seg(st.name, 4, {1, 2, 3}, st.seq);
    auto added = w->AddHLSSegment(seg);
    EXPECT_EQ(added.has_value(), st.taken);
    if (!added) {
      EXPECT_TRUE(added.error() == ErrLateSegment) << added.error().message();
      EXPECT_FALSE(w->HoldsSegment(*seg));
      continue;
    }
    const std::string text = (*w->GetStreamPlaylist())->Encode();
    const std::string before_newest = text.substr(0, text.rfind("#EXTINF"));
    EXPECT_EQ(before_newest.ends_with("#EXT-X-DISCONTINUITY\n"), st.discontinuity) << text;
  }
}

TEST(HLSWindow, EqualDataDifferentNamesAreBothKeptAndLimitsHold) {
  auto w = BasicHLSVideoStream::NewBasicHLSVideoStream("s", 2, 3);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->AddHLSSegment(Seg("a", 4, {9})));
  EXPECT_EQ(*w->GetStreamPlaylist(), nullptr) << "minimum 2";
  ASSERT_TRUE(w->AddHLSSegment(Seg("b", 4, {9})));
  ASSERT_NE(*w->GetStreamPlaylist(), nullptr);
  EXPECT_EQ((*w->GetStreamPlaylist())->Count(), 2u);

  EXPECT_EQ(BasicHLSVideoStream::NewBasicHLSVideoStream("s", 1, 501), nullptr);
  EXPECT_NE(BasicHLSVideoStream::NewBasicHLSVideoStream("s", 1, 500), nullptr);
  w->End();  // no subscriber: nothing happens
  EXPECT_EQ(w->GetStreamFormat(), HLS);
  EXPECT_EQ(HLS, 1155556u);
  EXPECT_EQ(RTMP, 1155558u);
  EXPECT_EQ(DASH, 1155560u);
  EXPECT_EQ(w->GetStreamID(), "s");
  EXPECT_EQ(w->AppData(), nullptr);
}

TEST(HLSWindow, SubscriberHearsAdditionsAndTheEnd) {
  auto w = BasicHLSVideoStream::NewBasicHLSVideoStream("s", 1, 3);
  std::vector<std::string> heard;
  w->SetSubscriber([&](std::shared_ptr<const HLSSegment> s, bool ended) {
    heard.push_back(ended ? "end" : s->Name);
  });
  ASSERT_TRUE(w->AddHLSSegment(Seg("a")));
  ASSERT_TRUE(w->AddHLSSegment(Seg("a")));
  w->End();
  EXPECT_EQ(heard, (std::vector<std::string>{"a", "end"}));
}

}  // namespace
}  // namespace corvex::relay::media::stream
