// The encoding rates of each output resolution, in the encoder's notation ("3M", "192K").
//
// Thread safety: a fixed table; pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error/error.h"

namespace corvex::worker::kessik::client {

struct ResolutionInfo {
  int64_t Pixel = 0;  // the output height
  std::string Bv;     // video bit rate
  std::string Minrate;
  std::string Maxrate;
  std::string Bufsize;  // video rate-control buffer
  std::string Ba;       // audio bit rate
};

// The row for `resolution` (360, 720, 1080 or 2160); any other value fails with
// "no info for resolution <n>".
Expected<ResolutionInfo> GetResolutionInfo(int64_t resolution);

}  // namespace corvex::worker::kessik::client
