/*
 * Checks the FLV header parser on its own, then the demuxer built on it. The two table tests feed
 * hex bodies to a fresh Tag and compare either the error text or the header length and decoded
 * fields. The demuxer tests wrap such bodies in packets and look at what a call does to the
 * packet's view and header, on success and on failure.
 */
#include "relay/media/flv/tag.h"

#include <gtest/gtest.h>

#include "platform/testkit/testkit.h"
#include "relay/media/flv/demuxer.h"

namespace corvex::relay::media::flv {
namespace {

using corvex::testkit::FromHex;

std::vector<uint8_t> Hex(const std::string& h) {
  std::string s = FromHex(h);
  return {s.begin(), s.end()};
}

// Byte 0 packs four fields: af is 1010 11 1 1, so format 10, rate 3, size 1, type 1; 52 is 0101 00
// 1 0, so format 5, rate 0, size 1, type 0.
TEST(TagTest, AudioHeaders) {
  struct Case {
    std::string body;
    std::string error;  // empty: parses
    size_t len;
    uint8_t format, rate, size, type, aac_type;
  } cases[] = {
      {"", "invalid audiodata len=0", 0, 0, 0, 0, 0, 0},
      // A one-byte AAC body has no packet-type byte: refused, nothing read past it.
      {"af", "invalid audiodata len=1", 0, 0, 0, 0, 0, 0},
      {"af01", "", 2, 10, 3, 1, 1, 1},
      {"af00ffff", "", 2, 10, 3, 1, 1, 0},
      {"ae05", "", 2, 10, 3, 1, 0, 5},
      {"2f", "", 1, 2, 3, 1, 1, 0},  // MP3: one byte is the whole header
      {"52aabb", "", 1, 5, 0, 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Tag t;
    auto body = Hex(c.body);
    auto n = t.ParseMediaTagHeader(body, false);
    if (!c.error.empty()) {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().message(), c.error);
      // The body af would have stored 10 here, so 0 shows that the length check runs before the
      // first field is written.
      EXPECT_EQ(t.soundFormat, 0);  // nothing stored on failure
      continue;
    }
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, c.len);
    EXPECT_EQ(t.SoundFormat(), c.format);
    EXPECT_EQ(t.soundRate, c.rate);
    EXPECT_EQ(t.soundSize, c.size);
    EXPECT_EQ(t.soundType, c.type);
    EXPECT_EQ(t.AACPacketType(), c.aac_type);
  }
}

// In 1701000028 the first byte gives frame type 1 and codec 7, the second packet type 1, and
// 000028 a composition time of 40. Every body needs 5 bytes, even where the frame type then yields
// a one-byte header, as with 5201020304.
TEST(TagTest, VideoHeaders) {
  struct Case {
    std::string body;
    std::string error;
    size_t len;
    uint8_t codec;
    bool key, seq;
    int32_t ct;
  } cases[] = {
      {"17000000", "invalid videodata len=4", 0, 0, false, false, 0},
      {"", "invalid videodata len=0", 0, 0, false, false, 0},
      {"1700000000", "", 5, 7, true, true, 0},
      {"1701000028", "", 5, 7, true, false, 40},
      {"2701ffffff", "", 5, 7, false, false, 16777215},  // unsigned, never -1
      {"2701800000", "", 5, 7, false, false, 8388608},
      {"3700ffffff00", "", 1, 7, false, false, 0},  // frame type 3: one-byte header
      {"5201020304", "", 1, 2, false, false, 0},
      {"1200000000", "", 5, 2, true, true, 0},  // other codecs still take five bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Tag t;
    auto body = Hex(c.body);
    auto n = t.ParseMediaTagHeader(body, true);
    if (!c.error.empty()) {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().message(), c.error);
      // A failed result holds no length, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, c.len);
    EXPECT_EQ(t.CodecID(), c.codec);
    EXPECT_EQ(t.IsKeyFrame(), c.key);
    EXPECT_EQ(t.IsSeq(), c.seq);
    EXPECT_EQ(t.CompositionTime(), c.ct);
  }
}

av::Packet MakePacket(bool video, const std::string& hex) {
  av::Packet p;
  p.IsVideo = video;
  p.IsAudio = !video;
  p.Data = av::SharedBytes(Hex(hex));
  return p;
}

TEST(DemuxerTest, DemuxNarrowsTheViewAndLeavesSharedBytesAlone) {
  Demuxer d;
  av::Packet orig = MakePacket(true, "1701000028aabbcc");
  // The copy refers to the same bytes as orig, so narrowing p from 8 bytes to 3 must not show in
  // orig.
  av::Packet p = orig;
  ASSERT_TRUE(d.Demux(p));
  ASSERT_NE(p.VideoHeader(), nullptr);
  EXPECT_EQ(p.VideoHeader()->CompositionTime(), 40);
  EXPECT_EQ(corvex::testkit::ToHex(std::string(p.Data.span().begin(), p.Data.span().end())),
            "aabbcc");
  EXPECT_EQ(orig.Data.size(), 8u);
  EXPECT_EQ(orig.Header, nullptr);

  av::Packet a = MakePacket(false, "af0112");
  ASSERT_TRUE(d.Demux(a));
  // The AAC header takes 2 of the 3 bytes.
  EXPECT_EQ(a.Data.size(), 1u);
  EXPECT_EQ(a.AudioHeader()->AACPacketType(), 1);
}

TEST(DemuxerTest, EndOfSequenceAndErrorsLeaveThePacketUntouched) {
  Demuxer d;
  // The header itself parses; Demux refuses the bytes 17 02 afterwards, before it assigns Header
  // or moves the view.
  av::Packet p = MakePacket(true, "1702000000");
  auto s = d.Demux(p);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrAvcEndSEQ));
  EXPECT_EQ(s.error().message(), "avc end sequence");
  EXPECT_EQ(p.Header, nullptr);
  EXPECT_EQ(p.Data.size(), 5u);

  // DemuxH accepts it and keeps the whole body.
  ASSERT_TRUE(d.DemuxH(p));
  ASSERT_NE(p.VideoHeader(), nullptr);
  EXPECT_EQ(p.Data.size(), 5u);

  av::Packet bad = MakePacket(false, "af");
  auto e = d.Demux(bad);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "invalid audiodata len=1");
  EXPECT_EQ(bad.Header, nullptr);
  // Both calls run the same header parse, so the one-byte AAC body fails in DemuxH too.
  EXPECT_FALSE(d.DemuxH(bad));
}

}  // namespace
}  // namespace corvex::relay::media::flv
