// The audio timestamp grid of the segmenter.
//
// RTMP stamps audio in whole milliseconds, so consecutive AAC frames arrive up to a
// millisecond off their true spacing. A frame within 180 ticks (2 ms) of where the
// grid expects it is placed on the grid; one further off restarts the grid at its own
// timestamp. inc is the 90 kHz length of one 1024-sample frame: 92,160,000 / rate.
//
// Thread safety: none; owned by one sending task.
#pragma once

#include <cstdint>

namespace corvex::relay::media::hls {

struct align {
  uint64_t frameNum = 0;
  uint64_t frameBase = 0;

  // Returns the DTS to use for a frame stamped `dts` (90 kHz) at sampling rate `rate`.
  uint64_t Align(uint64_t dts, int rate) {
    const uint64_t inc = 92160000u / static_cast<uint64_t>(rate > 0 ? rate : 44100);
    const uint64_t estimate = frameBase + frameNum * inc;
    const uint64_t diff = estimate > dts ? estimate - dts : dts - estimate;
    if (diff <= 180) {
      frameNum++;
      return estimate;
    }
    frameBase = dts;
    frameNum = 1;
    return dts;
  }
};

}  // namespace corvex::relay::media::hls
