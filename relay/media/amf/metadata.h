// MetaDataReform: adds or strips the AMF0 string "@setDataFrame" at the head of an RTMP
// data message.
//
// Thread safety: a pure function; SetFrameFrame() is computed once and read-only after.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/error/error.h"

namespace corvex::relay::media::amf {

// The AMF0 encoding of "@setDataFrame": 02 00 0D and the 13 letters, 16 bytes.
const std::vector<uint8_t>& SetFrameFrame();

inline constexpr int kMetaDataAdd = 0;    // flag: add the prefix when it is missing
inline constexpr int kMetaDataStrip = 3;  // flag: strip the prefix when it is there

// Flag 0: a payload whose first value is not "@setDataFrame" gets the 16 bytes in front
// (first value not a string: "setFrameFrame error"). Flag 3: a payload starting with it
// loses its first 16 bytes (first value not a string: "metadata error"). Other flags:
// "invalid flag:%d". A failure to decode the first value is returned as it is.
Expected<std::vector<uint8_t>> MetaDataReform(std::span<const uint8_t> payload, int flag);

}  // namespace corvex::relay::media::amf
