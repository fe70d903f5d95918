#include "relay/media/amf/metadata.h"

#include <fmt/format.h>

#include "relay/media/amf/decoder.h"
#include "relay/media/amf/encoder.h"

namespace corvex::relay::media::amf {

namespace {
constexpr const char* kSetDataFrame = "@setDataFrame";
}

const std::vector<uint8_t>& SetFrameFrame() {
  static const std::vector<uint8_t> frame = [] {
    std::vector<uint8_t> w;
    (void)Encoder().Encode(w, Value(kSetDataFrame), kAmf0);  // into memory: cannot fail
    return w;
  }();
  return frame;
}

Expected<std::vector<uint8_t>> MetaDataReform(std::span<const uint8_t> payload, int flag) {
  if (flag != kMetaDataAdd && flag != kMetaDataStrip) {
    return Fail(fmt::format("invalid flag:{}", flag));
  }
  Reader r(payload);
  Decoder d;
  auto v = d.Decode(r, kAmf0);
  if (!v) return Fail(v.error());
  const auto& frame = SetFrameFrame();
  if (flag == kMetaDataAdd) {
    if (!v->IsString()) return Fail("setFrameFrame error");
    if (v->AsString() == kSetDataFrame) return std::vector<uint8_t>(payload.begin(), payload.end());
    std::vector<uint8_t> out(frame);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }
  if (!v->IsString()) return Fail("metadata error");
  if (v->AsString() == kSetDataFrame) {
    // The prefix is taken as 16 bytes whatever form the string was read in; a shorter
    // payload (a long-string form cannot be shorter) loses all it has.
    size_t cut = std::min(frame.size(), payload.size());
    return std::vector<uint8_t>(payload.begin() + cut, payload.end());
  }
  return std::vector<uint8_t>(payload.begin(), payload.end());
}

}  // namespace corvex::relay::media::amf
