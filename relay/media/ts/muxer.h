// Muxer: writes an MPEG-2 transport stream of one program with one H.264 video stream
// and one audio stream.
//
// Fixed layout: packets of 188 bytes (sync byte 0x47); PAT on PID 0 naming program 1
// on PMT PID 0x1001; video (stream type 0x1B, PES stream ID 0xE0) on PID 0x100, which
// also carries the PCR; audio on PID 0x101 (stream type 0x0F for AAC in ADTS, 0x04 for
// MPEG audio; PES stream ID 0xC0). Timestamps are 90 kHz ticks, milliseconds times 90,
// written modulo 2^33.
//
// Mux writes one packet as one PES packet cut into transport packets. The first
// transport packet of a video key frame (and of every audio packet, in a program without
// video) carries an adaptation field with the random access flag and a PCR whose base is
// the DTS. A last packet that the data does not
// fill is padded by adaptation-field stuffing so that it still ends at byte 187.
// Continuity counters run per PID and on across segments.
//
// Thread safety: none; a muxer belongs to one segmenter's sending task.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/error/error.h"
#include "relay/media/av/packet.h"
#include "relay/media/av/writer.h"

namespace corvex::relay::media::ts {

inline constexpr size_t kPacketSize = 188;
inline constexpr uint16_t kPatPid = 0x0000;
inline constexpr uint16_t kPmtPid = 0x1001;
inline constexpr uint16_t kVideoPid = 0x0100;
inline constexpr uint16_t kAudioPid = 0x0101;

class Muxer {
 public:
  Muxer() = default;
  Muxer(const Muxer&) = delete;
  Muxer& operator=(const Muxer&) = delete;

  // The PAT packet, valid until the next PAT() call.
  std::span<const uint8_t, kPacketSize> PAT();
  // The PMT packet for the FLV sound format of the audio and which streams are listed
  // (at least one); valid until the next PMT() call. The PCR PID is the video's when
  // video is listed, else the audio's.
  std::span<const uint8_t, kPacketSize> PMT(uint8_t sound_format, bool has_video,
                                            bool has_audio = true);
  // With `on`, the first transport packet of every audio PES packet carries a PCR equal
  // to its DTS, as a program without video needs; off by default.
  void SetAudioPcr(bool on) { audioPcr_ = on; }
  // For a video packet, Header must be a video packet header. Fails only when the
  // writer fails; packets already written stay written.
  Status Mux(const av::Packet& p, av::ByteWriter& w);

 private:
  uint8_t videoCc_ = 0;
  uint8_t audioCc_ = 0;
  uint8_t patCc_ = 0;
  uint8_t pmtCc_ = 0;
  bool audioPcr_ = false;
  std::array<uint8_t, kPacketSize> pat_{};
  std::array<uint8_t, kPacketSize> pmt_{};
  std::array<uint8_t, kPacketSize> tsPacket_{};
};

}  // namespace corvex::relay::media::ts
