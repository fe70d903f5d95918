/*
 * Builds PAT and PMT packets in member buffers and cuts media packets into transport packets for
 * the writer. Mux makes one PES header, then its loop puts that header into the first transport
 * packet and spreads the payload over as many as it takes, filling each to exactly 188 bytes. The
 * continuity counters outlive the calls, so one instance has to serve a stream from start to end.
 */
#include "relay/media/ts/muxer.h"

#include <algorithm>
#include <cstring>

#include "relay/media/flv/tag.h"
#include "relay/media/ts/crc32.h"

namespace corvex::relay::media::ts {
namespace {

constexpr uint64_t kTsMask = (uint64_t{1} << 33) - 1;

// The PES header of Mux: up to 19 bytes.
struct pesHeader {
  std::array<uint8_t, 19> data{};
  size_t len = 0;
};

// The caller's buffer needs four free bytes after the section; the checksum goes there high byte
// first.
size_t PutCrc(uint8_t* section_start, size_t section_len) {
  uint32_t crc = GenCrc32({section_start, section_len});
  uint8_t* p = section_start + section_len;
  p[0] = static_cast<uint8_t>(crc >> 24);
  p[1] = static_cast<uint8_t>(crc >> 16);
  p[2] = static_cast<uint8_t>(crc >> 8);
  p[3] = static_cast<uint8_t>(crc);
  return section_len + 4;
}

// Hands out 0 to 15 and may leave 16 stored, which the next call turns back into 0, so the result
// fits the header's low four bits.
uint8_t NextPsiCc(uint8_t& cc) {
  if (cc > 15) cc = 0;
  return cc++;
}

// prefix (4 bits) | T[32..30] | 1, T[29..15] <<1 | 1, T[14..0] <<1 | 1
void PutTimestamp(uint8_t* p, uint8_t prefix, uint64_t t) {
  t &= kTsMask;
  p[0] = static_cast<uint8_t>((prefix << 4) | (((t >> 30) & 0x07) << 1) | 1);
  uint32_t mid = static_cast<uint32_t>(((t >> 15) & 0x7FFF) << 1) | 1;
  p[1] = static_cast<uint8_t>(mid >> 8);
  p[2] = static_cast<uint8_t>(mid);
  uint32_t low = static_cast<uint32_t>((t & 0x7FFF) << 1) | 1;
  p[3] = static_cast<uint8_t>(low >> 8);
  p[4] = static_cast<uint8_t>(low);
}

}  // namespace

std::span<const uint8_t, kPacketSize> Muxer::PAT() {
  static constexpr uint8_t kSection[] = {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1,
                                         0x00, 0x00, 0x00, 0x01, 0xF0, 0x01};
  pat_.fill(0xFF);
  pat_[0] = 0x47;
  pat_[1] = 0x40;
  pat_[2] = 0x00;
  pat_[3] = 0x10 | NextPsiCc(patCc_);
  pat_[4] = 0x00;
  std::memcpy(&pat_[5], kSection, sizeof(kSection));
  PutCrc(&pat_[5], sizeof(kSection));
  return pat_;
}

std::span<const uint8_t, kPacketSize> Muxer::PMT(uint8_t sound_format, bool has_video,
                                                 bool has_audio) {
  pmt_.fill(0xFF);
  pmt_[0] = 0x47;
  pmt_[1] = 0x50;
  pmt_[2] = 0x01;
  pmt_[3] = 0x10 | NextPsiCc(pmtCc_);
  pmt_[4] = 0x00;
  uint8_t* s = &pmt_[5];
  size_t n = 0;
  s[n++] = 0x02;
  s[n++] = 0xB0;
  size_t len_at = n++;
  for (uint8_t b : {0x00, 0x01, 0xC1, 0x00, 0x00}) s[n++] = b;
  s[n++] = 0xE1;
  s[n++] = has_video ? 0x00 : 0x01;  // PCR PID
  s[n++] = 0xF0;
  s[n++] = 0x00;
  size_t entries = 0;
  if (has_video) {
    for (uint8_t b : {0x1B, 0xE1, 0x00, 0xF0, 0x00}) s[n++] = b;
    entries += 5;
  }
  if (has_audio || !has_video) {
    bool mpeg_audio = sound_format == flv::kSoundMp3 || sound_format == flv::kSoundMp3_8k;
    for (uint8_t b : {static_cast<uint8_t>(mpeg_audio ? 0x04 : 0x0F), uint8_t{0xE1}, uint8_t{0x01},
                      uint8_t{0xF0}, uint8_t{0x00}}) {
      s[n++] = b;
    }
    entries += 5;
  }
  // The length counts what follows it: nine fixed bytes, the entries and the four-byte CRC. Two
  // entries give 10 + 13 = 23, 0x17. It has to be set before PutCrc, which covers it.
  s[len_at] = static_cast<uint8_t>(entries + 13);
  PutCrc(s, n);
  return pmt_;
}

Status Muxer::Mux(const av::Packet& p, av::ByteWriter& w) {
  const av::VideoPacketHeader* vh = p.IsVideo ? p.VideoHeader() : nullptr;
  const bool video = vh != nullptr;
  const uint64_t dts = uint64_t{p.TimeStamp} * 90;
  uint64_t pts = dts;
  uint16_t pid = kAudioPid;
  bool key = false;
  if (video) {
    // A negative composition time wraps in unsigned arithmetic and PutTimestamp keeps the low 33
    // bits: DTS 0 with -40 ms gives 2^33 - 3600.
    pts = dts + static_cast<uint64_t>(static_cast<int64_t>(vh->CompositionTime()) * 90);
    pid = kVideoPid;
    key = vh->IsKeyFrame();
  } else {
    key = audioPcr_;
  }

  pesHeader h;
  const bool with_dts = video && pts != dts;
  const uint8_t header_data_len = with_dts ? 10 : 5;
  h.data[0] = 0x00;
  h.data[1] = 0x00;
  h.data[2] = 0x01;
  h.data[3] = video ? 0xE0 : 0xC0;
  // Counts the bytes after the length field: two flag bytes, the header length byte, the
  // timestamps and the payload. 100 bytes of audio give 108, 0x6C.
  size_t pes_len = p.Data.size() + header_data_len + 3;
  if (pes_len > 0xFFFF) pes_len = 0;
  h.data[4] = static_cast<uint8_t>(pes_len >> 8);
  h.data[5] = static_cast<uint8_t>(pes_len);
  h.data[6] = 0x80;
  h.data[7] = with_dts ? 0xC0 : 0x80;
  h.data[8] = header_data_len;
  PutTimestamp(&h.data[9], with_dts ? 0x03 : 0x02, pts);
  if (with_dts) PutTimestamp(&h.data[14], 0x01, dts);
  h.len = 9 + header_data_len;

  uint8_t& cc = video ? videoCc_ : audioCc_;
  const uint8_t* data = p.Data.data();
  size_t data_left = p.Data.size();
  bool first = true;
  // An empty payload still makes one packet, which carries the header.
  while (first || data_left > 0) {
    uint8_t* t = tsPacket_.data();
    cc = (cc + 1) & 0x0F;
    t[0] = 0x47;
    t[1] = static_cast<uint8_t>(((pid >> 8) & 0x1F) | (first ? 0x40 : 0x00));
    t[2] = static_cast<uint8_t>(pid);
    t[3] = 0x10 | cc;
    size_t pos = 4;
    const bool pcr = first && key;
    if (pcr) {
      t[3] |= 0x20;
      t[4] = 7;
      t[5] = 0x50;
      // The 33-bit base fills four bytes and the top bit of the fifth; 0x7E sets the six reserved
      // bits. Base 90000 gives 00 00 AF C8 7E.
      const uint64_t base = dts & kTsMask;
      t[6] = static_cast<uint8_t>(base >> 25);
      t[7] = static_cast<uint8_t>(base >> 17);
      t[8] = static_cast<uint8_t>(base >> 9);
      t[9] = static_cast<uint8_t>(base >> 1);
      t[10] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E);
      t[11] = 0x00;
      pos = 12;
    }
    const size_t head_len = first ? h.len : 0;
    const size_t room = kPacketSize - pos;
    const size_t remaining = head_len + data_left;
    if (remaining < room) {
      const size_t stuff = room - remaining;
      // The field that holds the PCR is lengthened: a 170-byte PES packet leaves 6 of 176 bytes,
      // so the length becomes 13.
      if (pcr) {
        t[4] = static_cast<uint8_t>(7 + stuff);
        std::memset(t + pos, 0xFF, stuff);
        pos += stuff;
      } else {
        t[3] |= 0x20;
        t[4] = static_cast<uint8_t>(stuff - 1);
        // One byte of stuffing is the length byte alone, with value 0; the flags byte exists only
        // from two bytes on.
        if (stuff >= 2) {
          t[5] = 0x00;
          std::memset(t + 6, 0xFF, stuff - 2);
        }
        pos += stuff;
      }
    }
    if (first) {
      std::memcpy(t + pos, h.data.data(), h.len);
      pos += h.len;
    }
    const size_t take = std::min(data_left, kPacketSize - pos);
    if (take > 0) std::memcpy(t + pos, data, take);
    data += take;
    data_left -= take;
    first = false;
    if (auto s = w.Write(tsPacket_); !s) return s;
  }
  return {};
}

}  // namespace corvex::relay::media::ts
