// FLV tag headers and the codec converters on arbitrary message bodies.
//
// The input is a run of messages, each: one kind byte (bit 0: video, bit 1: data
// message), a two-byte big-endian length and that many body bytes. Each message goes
// through DemuxH and Demux as the RTMP reader and the segmenter use them, then through
// one CodecParser that keeps its configuration between messages, and whatever it
// converts is muxed into transport packets, as the segmenter does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "relay/media/av/packet.h"
#include "relay/media/av/writer.h"
#include "relay/media/flv/demuxer.h"
#include "relay/media/parser/codec_parser.h"
#include "relay/media/ts/muxer.h"

using namespace corvex::relay::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  parser::CodecParser codecs;
  ts::Muxer muxer;
  flv::Demuxer demuxer;
  av::BufferWriter converted, segment;
  size_t pos = 0;
  uint32_t ts = 0;
  while (pos + 3 <= size) {
    const uint8_t kind = data[pos];
    size_t len = (size_t{data[pos + 1]} << 8) | data[pos + 2];
    pos += 3;
    if (len > size - pos) len = size - pos;
    av::Packet p;
    p.IsVideo = kind & 1;
    p.IsAudio = !p.IsVideo;
    p.IsMetadata = kind & 2;
    p.TimeStamp = ts += kind;
    // An exact-size copy, so that any read past the body is caught.
    p.Data = av::SharedBytes(std::vector<uint8_t>(data + pos, data + pos + len));
    pos += len;

    av::Packet whole = p;
    if (!demuxer.DemuxH(whole)) continue;
    if (!demuxer.Demux(p)) continue;
    if (p.Data.size() > whole.Data.size()) abort();
    converted.Reset();
    if (!codecs.Parse(p, converted)) continue;
    if (converted.size() == 0) continue;
    p.Data = av::SharedBytes::Borrow(converted.bytes());
    segment.Reset();
    (void)segment.Write(muxer.PAT());
    (void)segment.Write(muxer.PMT(10, true));
    if (!muxer.Mux(p, segment)) abort();
    if (segment.size() % ts::kPacketSize != 0) abort();
    for (size_t i = 0; i < segment.size(); i += ts::kPacketSize) {
      if (segment.bytes()[i] != 0x47) abort();
    }
  }
  (void)codecs.SampleRate();
  return 0;
}
