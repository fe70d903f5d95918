// CodecParser: picks the converter for a demuxed packet by its codec and keeps one
// converter of each kind (created on first use) for the life of the stream.
//
// Parse writes the elementary-stream form of the packet's Data (an Annex B access
// unit, or one ADTS frame) to the writer; configuration packets and packets of other
// codecs write nothing.
//
// Thread safety: none; a CodecParser belongs to one segmenter's sending task.
#pragma once

#include <memory>

#include "platform/error/error.h"
#include "relay/media/av/packet.h"
#include "relay/media/av/writer.h"
#include "relay/media/parser/aac.h"
#include "relay/media/parser/h264.h"
#include "relay/media/parser/mp3.h"

namespace corvex::relay::media::parser {

// "demuxer no audio"
extern const Error ErrNoAudio;

class CodecParser {
 public:
  Status Parse(const av::Packet& p, av::ByteWriter& w);
  // The AAC rate when an AAC parser exists, else the MP3 rate, else ErrNoAudio.
  Expected<int> SampleRate();

  aac::Parser* Aac() const { return aac_.get(); }
  h264::Parser* H264() const { return h264_.get(); }

 private:
  std::unique_ptr<aac::Parser> aac_;
  std::unique_ptr<mp3::Parser> mp3_;
  std::unique_ptr<h264::Parser> h264_;
};

}  // namespace corvex::relay::media::parser
