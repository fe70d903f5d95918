// MP3: the sampling frequency of an MPEG-1 audio frame header (bits 3-2 of byte 2).
//
// Thread safety: none; a Parser belongs to one segmenter's sending task.
#pragma once

#include <cstdint>
#include <span>

#include "platform/error/error.h"

namespace corvex::relay::media::parser::mp3 {

class Parser {
 public:
  Status Parse(std::span<const uint8_t> b);
  // 44100 until a frame has been parsed.
  int SampleRate();

 private:
  int samplingFrequency_ = 0;
};

}  // namespace corvex::relay::media::parser::mp3
