// AAC conversion from the RTMP form to ADTS frames.
//
// An AudioSpecificConfig (packet type 0) gives the object type (byte 0 bits 7-3), the
// sampling-frequency index (byte 0 bits 2-0 and byte 1 bit 7) and the channel
// configuration (byte 1 bits 6-3). Each raw frame (packet type 1) is written behind a
// 7-byte ADTS header built from that configuration:
//
//   FF F1 | (objectType-1)&3 <<6 | sfIndex <<2 | channel bit 2 |
//   channel bits 1-0 <<6 | frameLength bits 12-11 | frameLength bits 10-3 |
//   frameLength bits 2-0 <<5 | 1F | FC
//
// (MPEG-4, layer 0, no CRC, buffer fullness 0x7FF, one raw data block; frameLength
// counts the header.)
//
// Thread safety: none; a Parser belongs to one segmenter's sending task.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/error/error.h"
#include "relay/media/av/writer.h"

namespace corvex::relay::media::parser::aac {

// The sampling frequencies of indexes 0 to 12.
inline constexpr std::array<int, 13> kAacRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                  22050, 16000, 12000, 11025, 8000,  7350};

struct mpegCfgInfo {
  uint8_t objectType = 0;
  uint8_t sampleRate = 0;  // the 4-bit sampling-frequency index
  uint8_t channel = 0;     // the 4-bit channel configuration
};

class Parser {
 public:
  Parser() = default;
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  Status Parse(std::span<const uint8_t> b, uint8_t packet_type, av::ByteWriter& w);
  // The sampling frequency of the stored configuration; 44100 for an index above 12.
  int SampleRate() const;
  bool HasConfig() const { return gotSpecificConfig_; }
  const mpegCfgInfo& Config() const { return cfgInfo_; }

 private:
  Status SpecificInfo(std::span<const uint8_t> b);
  Status Adts(std::span<const uint8_t> b, av::ByteWriter& w);

  bool gotSpecificConfig_ = false;
  std::array<uint8_t, 7> adtsHeader_{};
  mpegCfgInfo cfgInfo_;
};

}  // namespace corvex::relay::media::parser::aac
