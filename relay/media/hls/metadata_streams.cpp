#include "relay/media/hls/metadata_streams.h"

#include "relay/media/amf/decoder.h"

namespace corvex::relay::media::hls {

std::optional<Streams> MetadataStreams(std::span<const uint8_t> payload) {
  amf::Reader r(payload);
  amf::Decoder d;
  // A bad value after the properties does not take away what was read before it.
  auto batch = d.DecodeBatch(r, amf::kAmf0);
  bool named = false;
  for (const auto& v : batch.values) {
    if (v.IsString()) {
      if (v.AsString() == "onMetaData") named = true;
      continue;
    }
    if (!named || !v.IsObject()) continue;
    const auto& props = v.AsObject();
    return Streams{props.contains("videocodecid"), props.contains("audiocodecid")};
  }
  return std::nullopt;
}

}  // namespace corvex::relay::media::hls
