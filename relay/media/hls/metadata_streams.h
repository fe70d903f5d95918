// MetadataStreams: which elementary streams a publisher's metadata message announces.
//
// An RTMP data message (type 15 or 18) of a broadcaster is AMF0: an optional
// "@setDataFrame", the name "onMetaData", then an object or ECMA array of properties.
// Encoders list "videocodecid" only when they send video and "audiocodecid" only when
// they send audio; that is all that is read here.
//
// Thread safety: a pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace corvex::relay::media::hls {

struct Streams {
  bool video = false;
  bool audio = false;
};

// The streams announced by an "onMetaData" message; nullopt when the payload is not one
// (another data message, or bytes that do not decode).
std::optional<Streams> MetadataStreams(std::span<const uint8_t> payload);

}  // namespace corvex::relay::media::hls
