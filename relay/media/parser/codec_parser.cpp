/*
 * Chooses a converter by the packet's codec, makes it on first use so that its configuration lasts
 * from packet to packet, and returns success with nothing written when the header is absent or the
 * codec is not handled.
 */
#include "relay/media/parser/codec_parser.h"

#include "relay/media/flv/tag.h"

namespace corvex::relay::media::parser {

const Error ErrNoAudio("demuxer no audio");

Status CodecParser::Parse(const av::Packet& p, av::ByteWriter& w) {
  if (p.IsVideo) {
    const auto* h = p.VideoHeader();
    if (h && h->CodecID() == flv::kCodecAvc) {
      if (!h264_) h264_ = std::make_unique<h264::Parser>();
      return h264_->Parse(p.Data.span(), h->IsSeq(), w);
    }
    return {};
  }
  if (p.IsAudio) {
    const auto* h = p.AudioHeader();
    if (!h) return {};
    if (h->SoundFormat() == flv::kSoundMp3) {
      if (!mp3_) mp3_ = std::make_unique<mp3::Parser>();
      return mp3_->Parse(p.Data.span());
    }
    if (h->SoundFormat() == flv::kSoundAac) {
      if (!aac_) aac_ = std::make_unique<aac::Parser>();
      return aac_->Parse(p.Data.span(), h->AACPacketType(), w);
    }
  }
  return {};
}

Expected<int> CodecParser::SampleRate() {
  // The parser is made before its first packet is parsed, so AAC decides the rate from then on,
  // even if that parse failed.
  if (aac_) return aac_->SampleRate();
  if (mp3_) return mp3_->SampleRate();
  return Fail(ErrNoAudio);
}

}  // namespace corvex::relay::media::parser
