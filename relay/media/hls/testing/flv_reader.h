// A small FLV file reader for tests and benchmarks: it turns a file made by ffmpeg
// into the packet records the RTMP reader would hand to the segmenter (body bytes
// shared, FLV tag header attached by DemuxH).
//
// File: "FLV", version, flags, header size (4 bytes), then PreviousTagSize0 (4 bytes)
// and tags: type (1: 8 audio, 9 video, 18 script), data size (3), timestamp (3) and its
// extension as the high byte (1), stream ID (3), data, previous tag size (4).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "relay/media/av/packet.h"
#include "relay/media/flv/demuxer.h"

namespace corvex::relay::media::hls::testing {

inline Expected<std::vector<av::Packet>> ReadFlv(const std::string& file) {
  const auto* b = reinterpret_cast<const uint8_t*>(file.data());
  const size_t n = file.size();
  if (n < 13 || file.compare(0, 3, "FLV") != 0) return Fail("not an FLV file");
  size_t pos = (uint32_t{b[5]} << 24) | (uint32_t{b[6]} << 16) | (uint32_t{b[7]} << 8) | b[8];
  pos += 4;  // PreviousTagSize0
  std::vector<av::Packet> out;
  flv::Demuxer demuxer;
  while (pos + 11 <= n) {
    const uint8_t type = b[pos] & 0x1F;
    const size_t size = (size_t{b[pos + 1]} << 16) | (size_t{b[pos + 2]} << 8) | b[pos + 3];
    const uint32_t ts = (uint32_t{b[pos + 7]} << 24) | (uint32_t{b[pos + 4]} << 16) |
                        (uint32_t{b[pos + 5]} << 8) | b[pos + 6];
    const uint32_t sid = (uint32_t{b[pos + 8]} << 16) | (uint32_t{b[pos + 9]} << 8) | b[pos + 10];
    pos += 11;
    if (pos + size > n) return Fail("truncated FLV tag");
    av::Packet p;
    p.IsAudio = type == 8;
    p.IsVideo = type == 9;
    p.IsMetadata = type == 18 || type == 15;
    p.TimeStamp = ts;
    p.StreamID = sid;
    p.Data = av::SharedBytes(std::vector<uint8_t>(b + pos, b + pos + size));
    if (p.IsAudio || p.IsVideo) {
      if (auto s = demuxer.DemuxH(p); !s) return Fail(s.error());
    }
    out.push_back(std::move(p));
    pos += size + 4;
  }
  return out;
}

}  // namespace corvex::relay::media::hls::testing
