#include "relay/media/parser/aac.h"

namespace corvex::relay::media::parser::aac {
namespace {

// The 13-bit frame length field holds at most 8191 bytes, header included.
constexpr size_t kMaxAdtsFrame = 0x1FFF;

}  // namespace

Status Parser::Parse(std::span<const uint8_t> b, uint8_t packet_type, av::ByteWriter& w) {
  switch (packet_type) {
    case 0:
      return SpecificInfo(b);
    case 1:
      return Adts(b, w);
    default:
      return {};
  }
}

Status Parser::SpecificInfo(std::span<const uint8_t> b) {
  if (b.size() < 2) return Fail("audio mpegspecific error");
  cfgInfo_.objectType = b[0] >> 3;
  cfgInfo_.sampleRate = static_cast<uint8_t>(((b[0] & 0x07) << 1) | (b[1] >> 7));
  cfgInfo_.channel = (b[1] >> 3) & 0x0F;
  gotSpecificConfig_ = true;
  return {};
}

Status Parser::Adts(std::span<const uint8_t> b, av::ByteWriter& w) {
  // A frame too long for the 13-bit length field would give a header that sends
  // every later reader of the stream astray; no AAC frame is that long, so refuse it.
  if (b.empty() || !gotSpecificConfig_ || b.size() + 7 > kMaxAdtsFrame) {
    return Fail("audiodata  invalid");
  }
  const size_t frame_len = b.size() + 7;
  const uint8_t ch = cfgInfo_.channel;
  adtsHeader_[0] = 0xFF;
  adtsHeader_[1] = 0xF1;
  adtsHeader_[2] = static_cast<uint8_t>((((cfgInfo_.objectType - 1) & 0x03) << 6) |
                                        ((cfgInfo_.sampleRate & 0x0F) << 2) | ((ch >> 2) & 0x01));
  adtsHeader_[3] = static_cast<uint8_t>(((ch & 0x03) << 6) | ((frame_len >> 11) & 0x03));
  adtsHeader_[4] = static_cast<uint8_t>((frame_len >> 3) & 0xFF);
  adtsHeader_[5] = static_cast<uint8_t>(((frame_len & 0x07) << 5) | 0x1F);
  adtsHeader_[6] = 0xFC;
  if (auto s = w.Write(adtsHeader_); !s) return s;
  return w.Write(b);
}

int Parser::SampleRate() const {
  if (cfgInfo_.sampleRate >= kAacRates.size()) return 44100;
  return kAacRates[cfgInfo_.sampleRate];
}

}  // namespace corvex::relay::media::parser::aac
