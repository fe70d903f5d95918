// H.264 conversion from the RTMP form to an Annex B byte stream.
//
// A sequence header carries an AVC decoder configuration record: bytes 6-7 the first
// SPS length (big-endian), the SPS from byte 8, then one count byte, two length bytes
// and the first PPS. Only that first SPS and PPS are taken; the other fields are not
// interpreted. Frames carry NAL units behind 4-byte big-endian lengths (the length size
// field of the record is not honoured: always 4).
//
// Each converted access unit is: an access unit delimiter (00 00 00 01 09 F0), the
// parameter sets just before the first IDR slice (those found in the access unit
// itself, else every set read from sequence headers so far), then the slices and SEI
// units in their order; every other unit, the input's own delimiter included, is
// dropped. Bytes that already start with a start code pass through unchanged.
//
// Thread safety: none; a Parser belongs to one segmenter's sending task.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/error/error.h"
#include "relay/media/av/writer.h"

namespace corvex::relay::media::parser::h264 {

class Parser {
 public:
  Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // is_seq: the bytes are a configuration record (nothing is written).
  Status Parse(std::span<const uint8_t> b, bool is_seq, av::ByteWriter& w);

  // Every SPS and PPS read from sequence headers, each behind a start code.
  const std::vector<uint8_t>& SpecificInfo() const { return specificInfo_; }

 private:
  Status ParseSpecificInfo(std::span<const uint8_t> b);
  Status NaluToAnnexB(std::span<const uint8_t> b, av::ByteWriter& w);

  std::vector<uint8_t> specificInfo_;
  std::vector<uint8_t> pps_;  // in-band SPS/PPS of the current access unit
};

}  // namespace corvex::relay::media::parser::h264
