#include "relay/media/flv/tag.h"

#include <fmt/format.h>

namespace corvex::relay::media::flv {

Expected<size_t> Tag::ParseMediaTagHeader(std::span<const uint8_t> body, bool is_video) {
  return is_video ? ParseVideoHeader(body) : ParseAudioHeader(body);
}

Expected<size_t> Tag::ParseAudioHeader(std::span<const uint8_t> body) {
  if (body.size() < 1) return Fail(fmt::format("invalid audiodata len={}", body.size()));
  uint8_t flags = body[0];
  uint8_t format = flags >> 4;
  // An AAC header claims a second byte (the packet type). A one-byte AAC body carries
  // none: refuse it rather than read past the body. Nothing is stored on failure.
  if (format == kSoundAac && body.size() < 2) {
    return Fail(fmt::format("invalid audiodata len={}", body.size()));
  }
  soundFormat = format;
  soundRate = (flags >> 2) & 0x03;
  soundSize = (flags >> 1) & 0x01;
  soundType = flags & 0x01;
  if (soundFormat == kSoundAac) {
    aacPacketType = body[1];
    return size_t{2};
  }
  return size_t{1};
}

Expected<size_t> Tag::ParseVideoHeader(std::span<const uint8_t> body) {
  if (body.size() < 5) return Fail(fmt::format("invalid videodata len={}", body.size()));
  frameType = body[0] >> 4;
  codecID = body[0] & 0x0F;
  if (frameType == 1 || frameType == 2) {
    avcPacketType = body[1];
    // Unsigned 24-bit: FF FF FF reads 16,777,215, not -1.
    compositionTime = static_cast<int32_t>((uint32_t{body[2]} << 16) | (uint32_t{body[3]} << 8) |
                                           uint32_t{body[4]});
    return size_t{5};
  }
  return size_t{1};
}

}  // namespace corvex::relay::media::flv
