// Tag: the media fields of one FLV audio or video tag header, the bytes that open
// every RTMP audio (type 8) and video (type 9) message body.
//
// Audio header: byte 0 = soundFormat (bits 7-4), soundRate (3-2), soundSize (1),
// soundType (0); for AAC (soundFormat 10) byte 1 is the AAC packet type and the header
// is 2 bytes, else 1 byte.
// Video header: byte 0 = frameType (bits 7-4), codecID (3-0); for frame types 1 (key)
// and 2 (inter) byte 1 is the AVC packet type and bytes 2-4 the composition time
// (unsigned 24-bit big-endian, milliseconds) and the header is 5 bytes, else 1 byte.
//
// Thread safety: a Tag is filled once by ParseMediaTagHeader and then only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/error/error.h"
#include "relay/media/av/packet.h"

namespace corvex::relay::media::flv {

class Tag final : public av::AudioPacketHeader, public av::VideoPacketHeader {
 public:
  // Parses the header at the start of `body`; returns its length in bytes. A body
  // shorter than its header is refused before any byte past it is read.
  Expected<size_t> ParseMediaTagHeader(std::span<const uint8_t> body, bool is_video);

  uint8_t SoundFormat() const override { return soundFormat; }
  uint8_t AACPacketType() const override { return aacPacketType; }
  uint8_t CodecID() const override { return codecID; }
  int32_t CompositionTime() const override { return compositionTime; }
  bool IsKeyFrame() const override { return frameType == 1; }
  bool IsSeq() const override { return frameType == 1 && avcPacketType == 0; }

  uint8_t soundFormat = 0;
  uint8_t soundRate = 0;
  uint8_t soundSize = 0;
  uint8_t soundType = 0;
  uint8_t aacPacketType = 0;
  uint8_t frameType = 0;
  uint8_t codecID = 0;
  uint8_t avcPacketType = 0;
  int32_t compositionTime = 0;

 private:
  Expected<size_t> ParseAudioHeader(std::span<const uint8_t> body);
  Expected<size_t> ParseVideoHeader(std::span<const uint8_t> body);
};

// FLV sound formats and video codec IDs this system meets.
inline constexpr uint8_t kSoundMp3 = 2;
inline constexpr uint8_t kSoundAac = 10;
inline constexpr uint8_t kSoundMp3_8k = 14;
inline constexpr uint8_t kCodecAvc = 7;

}  // namespace corvex::relay::media::flv
