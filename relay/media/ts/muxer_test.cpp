/*
 * Checks the checksum and the muxer against exact bytes written as hex. Helpers build video and
 * audio packets with constant payloads, run them through Mux into a memory writer and split the
 * result into one hex string per transport packet. Since counters live in the Muxer, a test that
 * expects fixed counter values depends on how many packets that instance has already made. A
 * writer that fails on purpose covers the error path.
 */
#include "relay/media/ts/muxer.h"

#include <gtest/gtest.h>

#include "platform/testkit/testkit.h"
#include "relay/media/av/writer.h"
#include "relay/media/flv/tag.h"
#include "relay/media/ts/crc32.h"

namespace corvex::relay::media::ts {
namespace {

using corvex::testkit::FromHex;
using corvex::testkit::ToHex;

std::vector<uint8_t> Hex(const std::string& h) {
  std::string s = FromHex(h);
  return {s.begin(), s.end()};
}
template <typename R>
std::string HexOf(const R& r) {
  return ToHex(std::string(r.begin(), r.end()));
}
// Filler of n bytes, hence 2n hex digits.
std::string Ff(size_t n) { return std::string(2 * n, 'f'); }

// The inputs are hex, so the ASCII check string goes through ToHex first and Hex turns it back
// into bytes. The empty input returns the initial value, as no final XOR is applied.
TEST(Crc32Test, Vectors) {
  struct Case {
    std::string input_hex;
    uint32_t crc;
  } cases[] = {
      {ToHex("123456789"), 0x0376E6E7},
      {"00b00d0001c100000001f001", 0x2E701905},                      // the PAT section
      {"02b0170001c10000e100f0001be100f0000fe101f000", 0x2F44B99B},  // PMT, video + AAC
      {"02b0120001c10000e101f0000fe101f000", 0xECE2B094},            // PMT, audio only
      {"", 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GenCrc32(Hex(c.input_hex)), c.crc) << c.input_hex;
  }
}

// The filler lengths follow from the layout: 4 header bytes, a pointer byte, the section and 4 CRC
// bytes. The PAT takes 5 + 12 + 4 = 21, the PMT with two entries 5 + 22 + 4 = 31 and with one 5 +
// 17 + 4 = 26. The PMT calls share one counter, so their fourth bytes run 10, 11, 12.
TEST(MuxerTest, PatAndPmtBytesAndCounters) {
  Muxer m;
  EXPECT_EQ(HexOf(m.PAT()),
            "47400010"
            "00"
            "00b00d0001c100000001f001"
            "2e701905" +
                Ff(188 - 21));
  EXPECT_EQ(HexOf(m.PMT(flv::kSoundAac, true)),
            "47500110"
            "00"
            "02b0170001c10000e100f0001be100f0000fe101f000"
            "2f44b99b" +
                Ff(188 - 31));
  EXPECT_EQ(HexOf(m.PMT(flv::kSoundAac, false)),
            "47500111"
            "00"
            "02b0120001c10000e101f0000fe101f000"
            "ece2b094" +
                Ff(188 - 26));
  // Video only: no audio entry, the PCR on the video PID.
  EXPECT_EQ(HexOf(m.PMT(flv::kSoundAac, true, false)).substr(0, 10 + 34),
            "47500112"
            "00"
            "02b0120001c10000e100f0001be100f000");
  {
    auto pmt = m.PMT(flv::kSoundAac, true, false);
    // The section is 17 bytes from offset 5, so its CRC sits at 22 to 25 and the filler starts at
    // 26.
    EXPECT_EQ(GenCrc32({&pmt[5], 17}),
              (uint32_t{pmt[22]} << 24) | (uint32_t{pmt[23]} << 16) | (pmt[24] << 8) | pmt[25]);
    EXPECT_EQ(pmt[26], 0xFF);
  }
  // MPEG audio (sound formats 2 and 14) is listed as stream type 4.
  for (uint8_t f : {flv::kSoundMp3, flv::kSoundMp3_8k}) {
    auto pmt = m.PMT(f, true);
    // Offset 22 is the type of the second entry: 5 bytes before the section, 12 of fixed fields
    // and 5 for the video entry.
    EXPECT_EQ(pmt[22], 0x04);
    auto want = Hex("02b0170001c10000e100f0001be100f00004e101f000");
    EXPECT_EQ(GenCrc32({&pmt[5], want.size()}),
              (uint32_t{pmt[27]} << 24) | (uint32_t{pmt[28]} << 16) | (pmt[29] << 8) | pmt[30]);
  }
  // 0, 1, ... 15, then 0 again.
  Muxer n;
  // 33 calls go past the wrap twice, at i = 16 and i = 32.
  for (int i = 0; i < 33; i++) EXPECT_EQ(n.PAT()[3], 0x10 | (i % 16)) << i;
}

// A header with a chosen key flag and composition time, the two values Mux reads from it.
struct VideoHeader final : av::VideoPacketHeader {
  VideoHeader(bool key, int32_t ct) : key(key), ct(ct) {}
  uint8_t CodecID() const override { return 7; }
  int32_t CompositionTime() const override { return ct; }
  bool IsKeyFrame() const override { return key; }
  bool IsSeq() const override { return false; }
  bool key;
  int32_t ct;
};

// The payload byte 0xAB differs from the audio helper's 0xCD and from the 0xFF of stuffing, so a
// misplaced byte shows in the hex.
av::Packet Video(uint32_t ts, size_t len, bool key, int32_t ct = 0) {
  av::Packet p;
  p.IsVideo = true;
  p.TimeStamp = ts;
  p.Header = std::make_shared<VideoHeader>(key, ct);
  p.Data = av::SharedBytes(std::vector<uint8_t>(len, 0xAB));
  return p;
}
// Leaves Header unset, because Mux asks for one only when the packet is video.
av::Packet Audio(uint32_t ts, size_t len) {
  av::Packet p;
  p.IsAudio = true;
  p.TimeStamp = ts;
  p.Data = av::SharedBytes(std::vector<uint8_t>(len, 0xCD));
  return p;
}

// The writer is new on each call while the counters stay in m, so a second call on the same muxer
// continues their numbering.
std::vector<std::string> MuxPackets(Muxer& m, const av::Packet& p) {
  av::BufferWriter w;
  EXPECT_TRUE(m.Mux(p, w));
  const auto& b = w.bytes();
  EXPECT_EQ(b.size() % 188, 0u);
  std::vector<std::string> out;
  for (size_t i = 0; i < b.size(); i += 188) {
    out.push_back(HexOf(std::vector<uint8_t>(b.begin() + i, b.begin() + i + 188)));
  }
  return out;
}

std::string Rep(const std::string& byte_hex, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) s += byte_hex;
  return s;
}

// The sizes sit at the edges of the stuffing rules. 100 bytes of audio with a 14-byte PES header
// leave 184 - 114 = 70 bytes: a length byte of 69 (0x45), a flags byte and 68 of filler. With 353
// bytes the first packet takes 170, and the 183 left over need a single stuffing byte. 95,443,718
// ms is the first millisecond whose tick count passes 2^33.
TEST(MuxerTest, PesPacketisation) {
  // Timestamp 0 with prefix 0010 (PTS only) is 21 00 01 00 01; a PCR of 0 is
  // 00 00 00 00 7e 00.
  struct Case {
    std::string name;
    av::Packet packet;
    std::vector<std::string> want;
  } cases[] = {
      {"100-byte audio fits one packet behind a 70-byte adaptation field",
       Audio(0, 100),
       {"47410131"
        "45"
        "00" +
        Ff(68) +
        "000001c0006c"
        "8080"
        "05"
        "2100010001" +
        Rep("cd", 100)}},
      {"key frame of 170 bytes: the PCR field grows by the stuffing",
       Video(0, 156, true),
       {"47410031"
        "0d"
        "50"
        "000000007e00" +
        Ff(6) +
        "000001e000a4"
        "8080"
        "05"
        "2100010001" +
        Rep("ab", 156)}},
      {"key frame of 180 bytes takes two packets",
       Video(0, 166, true),
       {"47410031"
        "07"
        "50"
        "000000007e00"
        "000001e000ae"
        "8080"
        "05"
        "2100010001" +
            Rep("ab", 162),
        "47010032"
        "b3"
        "00" +
            Ff(178) + Rep("ab", 4)}},
      {"183 bytes left: a one-byte adaptation field without flags",
       Audio(0, 353),
       {"47410111"
        "000001c00169"
        "8080"
        "05"
        "2100010001" +
            Rep("cd", 170),
        "47010132"
        "00" +
            Rep("cd", 183)}},
      {"composition time 40 ms: PTS = DTS + 3600 and both stamps",
       Video(1000, 10, false, 40),
       {"47410031"
        "9a"
        "00" +
        Ff(153) +
        "000001e00017"
        "80c0"
        "0a"
        "310005db41"
        "110005bf21" +
        Rep("ab", 10)}},
      {"composition time 0: PTS only",
       Video(1000, 10, false, 0),
       {"47410031"
        "9f"
        "00" +
        Ff(158) +
        "000001e00012"
        "8080"
        "05"
        "210005bf21" +
        Rep("ab", 10)}},
      {"timestamps wrap at 2^33: 95,443,718 ms is written as 28 ticks, PCR base 28",
       Video(95443718, 156, true),
       {"47410031"
        "0d"
        "50"
        "0000000e7e00" +
        Ff(6) +
        "000001e000a4"
        "8080"
        "05"
        "2100010039" +
        Rep("ab", 156)}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new muxer per case makes the first counter value 1, which the expected headers rely on.
    Muxer m;
    EXPECT_EQ(MuxPackets(m, c.packet), c.want);
  }
}

TEST(MuxerTest, AudioCarriesAPcrOnlyWhenAskedTo) {
  Muxer m;
  // As before: no adaptation field beyond the stuffing, no PCR.
  auto plain = MuxPackets(m, Audio(1000, 300));
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].substr(0, 8), "47410111");
  m.SetAudioPcr(true);
  auto with = MuxPackets(m, Audio(1000, 300));
  ASSERT_EQ(with.size(), 2u);
  // Adaptation field of 7 bytes: random access and PCR flags, base 90000 (0x15f90).
  EXPECT_EQ(with[0].substr(0, 24),
            "47410133"
            "07"
            "50"
            "0000afc8"
            "7e00");
  // The rest is stuffing without flags: only the first packet carries the PCR.
  EXPECT_EQ(with[1].substr(0, 12), "470101342d00");
}

TEST(MuxerTest, LongPesCarriesLengthZero) {
  Muxer m;
  // The length field adds 8 to the payload: three bytes of flags and header length, and five of
  // PTS. One payload byte more gives 65536, which no longer fits 16 bits.
  auto pk = MuxPackets(m, Audio(0, 65535 - 8));  // exactly 65535: still written
  EXPECT_EQ(pk[0].substr(16, 4), "ffff");
  auto big = MuxPackets(m, Audio(0, 65535 - 7));
  EXPECT_EQ(big[0].substr(8, 12), "000001c00000");
  // Every byte arrives: count the payload bytes of all packets.
  EXPECT_EQ(big.size(), (65535 - 7 + 14 + 183) / 184);
}

TEST(MuxerTest, ContinuityCountersPerPid) {
  Muxer m;
  av::BufferWriter w;
  for (int i = 1; i <= 17; i++) {
    w.Reset();
    ASSERT_TRUE(m.Mux(Video(i, 10, i == 1), w));
    // Each of these PES packets fits one transport packet, so the counter moves by one per call.
    EXPECT_EQ(w.bytes()[3] & 0x0F, i % 16) << "video packet " << i;  // 1, 2, ... 15, 0, 1
  }
  w.Reset();
  ASSERT_TRUE(m.Mux(Audio(0, 400), w));  // three packets on the audio PID: 1, 2, 3
  ASSERT_EQ(w.size(), 3 * 188u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(w.bytes()[188 * i + 3] & 0x0F, i + 1);
}

// Accepts n writes, then fails each later one; written counts only the accepted ones.
class FailAfter final : public av::ByteWriter {
 public:
  explicit FailAfter(int n) : n_(n) {}
  Status Write(std::span<const uint8_t>) override {
    if (n_-- <= 0) return Fail("broken pipe");
    written++;
    return {};
  }
  int written = 0;

 private:
  int n_;
};

TEST(MuxerTest, WriterErrorEndsMux) {
  Muxer m;
  FailAfter w(2);
  // 1014 bytes with the header would need six packets; the third write fails, and Mux returns that
  // error without trying another.
  auto s = m.Mux(Audio(0, 1000), w);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "broken pipe");
  EXPECT_EQ(w.written, 2);
}

}  // namespace
}  // namespace corvex::relay::media::ts
