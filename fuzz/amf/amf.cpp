// Feeds arbitrary bytes to the AMF decoders: the first byte picks AMF0 or AMF3, the rest
// is split into messages read by one decoder (its AMF3 tables carry over, as on a
// connection). Whatever decodes must encode again without crashing.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "relay/media/amf/decoder.h"
#include "relay/media/amf/encoder.h"
#include "relay/media/amf/metadata.h"

using namespace corvex::relay::media::amf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t version = (data[0] & 1) ? kAmf3 : kAmf0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  Decoder d;
  Encoder e;
  // Messages are separated by the byte 0xFE 0xFE, so one input can cover several.
  size_t start = 0;
  for (size_t i = 0; i <= rest.size(); i++) {
    bool end = i == rest.size() || (i + 1 < rest.size() && rest[i] == 0xFE && rest[i + 1] == 0xFE);
    if (!end) continue;
    Reader r(rest.subspan(start, i - start));
    auto batch = d.DecodeBatch(r, version);
    for (const auto& v : batch.values) {
      std::vector<uint8_t> w;
      (void)e.Encode(w, v, kAmf0);
      w.clear();
      (void)e.Encode(w, v, kAmf3);
      (void)v.DebugString();
    }
    start = i + 2;
    i++;
  }
  (void)MetaDataReform(rest, kMetaDataStrip);
  (void)MetaDataReform(rest, kMetaDataAdd);
  return 0;
}
