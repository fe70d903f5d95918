/*
 * Tests the H.264, AAC and MP3 parsers directly, then the dispatch between them through
 * CodecParser. Inputs and expected outputs are hex strings, built from small helpers that add the
 * length fields, so a whole output is compared at once. The table tests make a new parser for each
 * case, because the parsers keep configuration between calls and one case could otherwise hide a
 * failure in the next.
 */
#include <gtest/gtest.h>

#include "platform/testkit/testkit.h"
#include "relay/media/av/writer.h"
#include "relay/media/flv/demuxer.h"
#include "relay/media/parser/aac.h"
#include "relay/media/parser/codec_parser.h"
#include "relay/media/parser/h264.h"
#include "relay/media/parser/mp3.h"

namespace corvex::relay::media::parser {
namespace {

using corvex::testkit::FromHex;
using corvex::testkit::ToHex;

std::vector<uint8_t> Hex(const std::string& h) {
  std::string s = FromHex(h);
  return {s.begin(), s.end()};
}
std::string HexOf(const std::vector<uint8_t>& b) { return ToHex(std::string(b.begin(), b.end())); }

// A writer that fails once it has taken `room` writes.
class FailingWriter final : public av::ByteWriter {
 public:
  // With room 1 the first write succeeds and the second fails, which lets a test choose the write
  // at which the error appears.
  explicit FailingWriter(int room) : room_(room) {}
  Status Write(std::span<const uint8_t>) override {
    if (room_-- <= 0) return Fail("disk full");
    return {};
  }

 private:
  int room_;
};

// The low five bits of 67 and 68 are 7 and 8, the SPS and PPS types. The record path goes by
// position and does not look at them.
constexpr char kSps[] = "6742c01e";
constexpr char kPps[] = "68ce3c80";
const std::string kSc = "00000001";
const std::string kAud = "0000000109f0";

// An AVC decoder configuration record with one SPS and one PPS, plus trailing bytes.
std::string Record(const std::string& sps, const std::string& pps, const std::string& tail = "") {
  // Two hex digits make one byte, so the 8 digits of kSps give the length 0004.
  auto len2 = [](const std::string& h) {
    char buf[20];
    snprintf(buf, sizeof buf, "%04zx", h.size() / 2);
    return std::string(buf);
  };
  // The fixed prefix is 6 bytes long, which puts the SPS length at bytes 6 and 7, where the parser
  // reads it.
  return "0142c01effe1" + len2(sps) + sps + "01" + len2(pps) + pps + tail;
}

// Puts the 4-byte big-endian length in front: 6511 becomes 000000026511.
std::string Nalu(const std::string& unit) {
  char buf[20];
  snprintf(buf, sizeof buf, "%08zx", unit.size() / 2);
  return std::string(buf) + unit;
}

TEST(H264Test, ConfigurationRecordTakesTheFirstSetsExactly) {
  h264::Parser p;
  av::BufferWriter w;
  // The PPS is its declared length even when further bytes follow it.
  ASSERT_TRUE(p.Parse(Hex(Record(kSps, kPps, "fdf8f800")), true, w));
  EXPECT_EQ(w.size(), 0u);
  EXPECT_EQ(HexOf(p.SpecificInfo()), kSc + kSps + kSc + kPps);
}

// The cases follow the order of the parser's checks: total size, SPS length, room for the PPS
// header, PPS length. In the last one the PPS claims 5 bytes and only 2 follow.
TEST(H264Test, ConfigurationRecordErrorsKeepTheStoredSets) {
  struct Case {
    std::string record, error;
  } cases[] = {
      {"0142c01effe100", "dec buf is nil"},
      {"0142c01effe1000067", "sps data error"},          // SPS length 0
      {"0142c01effe1000267", "sps data error"},          // SPS longer than the record
      {"0142c01effe100016701", "pps header error"},      // 1 byte of rest
      {"0142c01effe10001670100", "pps header error"},    // 3 bytes of rest
      {"0142c01effe1000167010000ff", "pps data error"},  // PPS length 0
      {"0142c01effe1000167010005ce3c", "pps data error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    h264::Parser p;
    av::BufferWriter w;
    // A good record goes in first, so that there are stored sets for the bad one to disturb.
    ASSERT_TRUE(p.Parse(Hex(Record(kSps, kPps)), true, w));
    // This has to be a copy. The accessor returns a reference to the live vector, and a reference
    // would be compared with itself below.
    auto before = p.SpecificInfo();
    auto s = p.Parse(Hex(c.record), true, w);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_EQ(p.SpecificInfo(), before);
  }
}

TEST(H264Test, AccessUnitsToAnnexB) {
  // The low five bits of the first byte give the types 5, 1, 6 and 12. The last has no case of its
  // own in the converter, so it is dropped.
  const std::string idr = "65888400", slice = "41e22000", sei = "0605ff", filler = "0cffff";
  struct Case {
    std::string name, input, want;
  } cases[] = {
      {"in-band sets before the IDR, own delimiter dropped",
       Nalu("0910") + Nalu("67aaaa") + Nalu("68bbbb") + Nalu(idr),
       kAud + kSc + "67aaaa" + kSc + "68bbbb" + kSc + idr},
      {"IDR alone gets the stored sets", Nalu(idr), kAud + kSc + kSps + kSc + kPps + kSc + idr},
      {"non-IDR slices get no sets", Nalu(slice) + Nalu(slice), kAud + kSc + slice + kSc + slice},
      {"SEI kept in order, filler dropped", Nalu(sei) + Nalu(filler) + Nalu(idr) + Nalu(idr),
       kAud + kSc + sei + kSc + kSps + kSc + kPps + kSc + idr + kSc + idr},
      {"sets after a slice go before the first IDR",
       Nalu(sei) + Nalu("67cc") + Nalu("68dd") + Nalu(idr),
       kAud + kSc + sei + kSc + "67cc" + kSc + "68dd" + kSc + idr},
      {"a byte stream passes unchanged", "00000001" + idr, "00000001" + idr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h264::Parser p;
    av::BufferWriter w;
    // The record writes nothing, so the same writer can be used for the access unit and still hold
    // only that unit's output.
    ASSERT_TRUE(p.Parse(Hex(Record(kSps, kPps)), true, w));
    ASSERT_TRUE(p.Parse(Hex(c.input), false, w));
    EXPECT_EQ(HexOf(w.bytes()), c.want);
  }
}

TEST(H264Test, SequenceHeadersAccumulate) {
  h264::Parser p;
  av::BufferWriter w;
  ASSERT_TRUE(p.Parse(Hex(Record("6701", "6801")), true, w));
  ASSERT_TRUE(p.Parse(Hex(Record("6702", "6802")), true, w));
  // The IDR brings no sets of its own, so both stored pairs are expected before it, in the order
  // they arrived.
  ASSERT_TRUE(p.Parse(Hex(Nalu("6511")), false, w));
  EXPECT_EQ(HexOf(w.bytes()),
            kAud + kSc + "6701" + kSc + "6801" + kSc + "6702" + kSc + "6802" + kSc + "6511");
}

TEST(H264Test, MalformedAccessUnits) {
  struct Case {
    std::string input, error;
  } cases[] = {
      {"", "video data not match"},
      {"000002", "video data not match"},
      {Nalu("6511") + "0000", "data size not match"},
      {"00000000" + Nalu("6511"), "nalu body len error"},
      {"0000000565", "nalu body len error"},
      {"ffffffff6511", "nalu body len error"},
  };
  // Only the error is checked, not the output: where a valid unit comes first, the delimiter and
  // that unit are written before the bad tail is reached.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    h264::Parser p;
    av::BufferWriter w;
    auto s = p.Parse(Hex(c.input), false, w);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
  }
}

TEST(H264Test, WriterErrorsEndTheCall) {
  h264::Parser p;
  FailingWriter w(1);  // the delimiter goes through, the first unit does not
  // 41 is a non-IDR slice, so no parameter sets are needed and the second write is the slice's
  // start code.
  auto s = p.Parse(Hex(Nalu("4101")), false, w);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "disk full");
}

// For 1210 the object type is 2, the index 4 and the channels 2, so the third byte is 1<<6 | 4<<2
// = 50 and the fourth is 80. The frame length is 100 + 7 = 107: 107>>3 is 0d, and its low bits
// 3<<5 with 1f give 7f.
TEST(AacTest, AdtsHeaders) {
  struct Case {
    std::string asc;
    size_t frame_len;
    std::string header;
    int rate;
  } cases[] = {
      {"1210", 100, "fff150800d7ffc", 44100},  // AAC LC, 44.1 kHz, stereo
      {"1190", 10, "fff14c80023ffc", 48000},   // AAC LC, 48 kHz, stereo
      {"1188", 1, "fff14c40011ffc", 48000},    // mono: frame of 8 bytes
      {"11b0", 5, "fff14d80019ffc", 48000},    // channel configuration 6
      {"0a10", 3, "fff11080015ffc", 44100},    // object type 1 keeps its low bits
      {"1690", 2, "fff17480013ffc", 44100},    // index 13 reads 44100
      {"1710", 2, "fff17880013ffc", 44100},    // index 14
      {"1790", 2, "fff17c80013ffc", 44100},    // index 15
      {"1288", 2, "fff15440013ffc", 32000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asc);
    aac::Parser p;
    av::BufferWriter w;
    ASSERT_TRUE(p.Parse(Hex(c.asc), 0, w));
    EXPECT_EQ(w.size(), 0u);
    // The payload value plays no part in the header; only its length does.
    std::vector<uint8_t> frame(c.frame_len, 0x21);
    ASSERT_TRUE(p.Parse(frame, 1, w));
    ASSERT_EQ(w.size(), 7 + c.frame_len);
    EXPECT_EQ(HexOf({w.bytes().begin(), w.bytes().begin() + 7}), c.header);
    EXPECT_EQ(p.SampleRate(), c.rate);
  }
}

// One parser goes through all the steps, so their order matters: the frame must be refused before
// the valid configuration is stored, and the size limits can only be tested after it.
TEST(AacTest, Refusals) {
  aac::Parser p;
  av::BufferWriter w;
  std::vector<uint8_t> frame(10, 1);
  auto s = p.Parse(frame, 1, w);  // no configuration yet
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "audiodata  invalid");
  s = p.Parse(Hex("12"), 0, w);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "audio mpegspecific error");
  // A configuration cut to one byte must not count as received, or later frames would get a header
  // built from nothing.
  EXPECT_FALSE(p.HasConfig());
  ASSERT_TRUE(p.Parse(Hex("1210"), 0, w));
  s = p.Parse({}, 1, w);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "audiodata  invalid");
  // The 13-bit frame length cannot describe more than 8191 bytes with the header.
  std::vector<uint8_t> huge(8185, 0);
  // 8185 + 7 is 8192, one more than 13 bits can hold.
  s = p.Parse(huge, 1, w);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "audiodata  invalid");
  // The refusals so far must not have left even a header in the writer.
  EXPECT_EQ(w.size(), 0u);
  std::vector<uint8_t> largest(8184, 0);
  ASSERT_TRUE(p.Parse(largest, 1, w));
  // 8184 + 7 is 8191, all 13 bits set: the top two turn 80 into 83, and the next two bytes are
  // both ff.
  EXPECT_EQ(HexOf({w.bytes().begin(), w.bytes().begin() + 7}), "fff15083fffffc");
  // Other packet types write nothing and fail nothing.
  av::BufferWriter w2;
  ASSERT_TRUE(p.Parse(frame, 2, w2));
  EXPECT_EQ(w2.size(), 0u);
}

// The third byte alone decides: 90, 94, 98 and 9c carry the indexes 0, 1, 2 and 3, and 3 is
// refused. The last case has no third byte.
TEST(Mp3Test, SamplingFrequency) {
  struct Case {
    std::string header;
    std::string error;
    int rate;
  } cases[] = {
      {"fffb90", "", 44100},
      {"fffb94", "", 48000},
      {"fffb98", "", 32000},
      {"fffb9c", "invalid rate index", 44100},
      {"fffb", "mp3data  invalid", 44100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    mp3::Parser p;
    auto s = p.Parse(Hex(c.header));
    if (c.error.empty()) {
      EXPECT_TRUE(s);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
    }
    EXPECT_EQ(p.SampleRate(), c.rate);  // 44100 until a frame has been parsed
  }
}

// Builds packets the way the dispatcher receives them, with the header parsed by the real demuxer.
// The audio or video flag is set before the call, as the raw bytes do not say which they are.
av::Packet Demuxed(bool video, const std::string& hex) {
  av::Packet p;
  p.IsVideo = video;
  p.IsAudio = !video;
  p.Data = av::SharedBytes(Hex(hex));
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
  // void.
  EXPECT_TRUE(flv::Demuxer().Demux(p));
  return p;
}

TEST(CodecParserTest, DispatchByCodec) {
  CodecParser cp;
  auto rate = cp.SampleRate();
  ASSERT_FALSE(rate);
  EXPECT_TRUE(rate.error().Is(ErrNoAudio));
  EXPECT_EQ(rate.error().message(), "demuxer no audio");

  av::BufferWriter w;
  ASSERT_TRUE(cp.Parse(Demuxed(false, "2ffffb94"), w));  // MP3: rate read, nothing written
  EXPECT_EQ(*cp.SampleRate(), 48000);
  ASSERT_TRUE(cp.Parse(Demuxed(false, "af001190"), w));  // AAC config now wins
  EXPECT_EQ(*cp.SampleRate(), 48000);
  // The MP3 rate and the first AAC rate are both 48000, so this change to 44100 is what shows that
  // the AAC parser answers.
  ASSERT_TRUE(cp.Parse(Demuxed(false, "af001210"), w));
  EXPECT_EQ(*cp.SampleRate(), 44100);
  EXPECT_EQ(w.size(), 0u);
  ASSERT_TRUE(cp.Parse(Demuxed(false, "af01aabb"), w));
  // The two payload bytes make a frame length of 9, hence 01 and 3f near the end of the header.
  EXPECT_EQ(HexOf(w.bytes()), "fff15080013ffcaabb");

  // Other codecs and headerless packets: nothing, no error.
  av::BufferWriter w2;
  ASSERT_TRUE(cp.Parse(Demuxed(true, "2201000000aabb"), w2));  // codec 2
  ASSERT_TRUE(cp.Parse(Demuxed(false, "52aabb"), w2));
  av::Packet bare;
  // This packet never goes through Demux, unlike the two before it.
  bare.IsVideo = true;
  ASSERT_TRUE(cp.Parse(bare, w2));
  EXPECT_EQ(w2.size(), 0u);
  // An H.264 parser is made only for an AVC packet, so the video packets above must not have
  // created one.
  EXPECT_EQ(cp.H264(), nullptr);

  // The record and the frame go through the same dispatcher, so the output also proves that the
  // parser, with its stored sets, is kept between calls.
  ASSERT_TRUE(cp.Parse(Demuxed(true, "1700000000" + Record(kSps, kPps)), w2));
  ASSERT_TRUE(cp.Parse(Demuxed(true, "1701000000" + Nalu("6501")), w2));
  EXPECT_EQ(HexOf(w2.bytes()), kAud + kSc + kSps + kSc + kPps + kSc + "6501");
}

}  // namespace
}  // namespace corvex::relay::media::parser
