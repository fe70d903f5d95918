// A small FLV file reader for tests and benchmarks: it turns a file made by ffmpeg
// into the packet records the RTMP reader would hand to the segmenter (body bytes
// shared, FLV tag header attached by DemuxH).
//
// File: "FLV", version, flags, header size (4 bytes), then PreviousTagSize0 (4 bytes)
// and tags: type (1: 8 audio, 9 video, 18 script), data size (3), timestamp (3) and its
// extension as the high byte (1), stream ID (3), data, previous tag size (4).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "relay/media/av/packet.h"
#include "relay/media/flv/demuxer.h"

namespace corvex::relay::media::hls::testutil {

// The packets share `file` as their one buffer, as RTMP messages share a pool block.
inline Expected<std::vector<av::Packet>> ReadFlv(std::shared_ptr<const std::vector<uint8_t>> file) {
  const uint8_t* b = file->data();
  const size_t n = file->size();
  if (n < 13 || b[0] != 'F' || b[1] != 'L' || b[2] != 'V') return Fail("not an FLV file");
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
    p.Data = av::SharedBytes(file, pos, size);
    if (p.IsAudio || p.IsVideo) {
      if (auto s = demuxer.DemuxH(p); !s) return Fail(s.error());
    }
    out.push_back(std::move(p));
    pos += size + 4;
  }
  return out;
}

inline Expected<std::vector<av::Packet>> ReadFlv(const std::string& file) {
  return ReadFlv(std::make_shared<const std::vector<uint8_t>>(file.begin(), file.end()));
}

// Reads an FLV file tag by tag, as an RTMP reader receives messages: bodies are carved
// out of 512,000-byte blocks that are freed once no packet refers to them any more.
class FlvStream {
 public:
  explicit FlvStream(const std::string& path) : f_(std::fopen(path.c_str(), "rb")) {
    uint8_t h[13];
    if (!f_ || std::fread(h, 1, 13, f_) != 13 || h[0] != 'F' || h[1] != 'L' || h[2] != 'V') {
      ok_ = false;
      return;
    }
    const size_t offset =
        (uint32_t{h[5]} << 24) | (uint32_t{h[6]} << 16) | (uint32_t{h[7]} << 8) | h[8];
    if (offset > 9) std::fseek(f_, static_cast<long>(offset + 4), SEEK_SET);
  }
  ~FlvStream() {
    if (f_) std::fclose(f_);
  }
  FlvStream(const FlvStream&) = delete;
  FlvStream& operator=(const FlvStream&) = delete;

  bool ok() const { return ok_; }

  // The next packet; false at the end of the file or on a damaged tag.
  bool Next(av::Packet& p) {
    uint8_t h[11];
    if (!ok_ || std::fread(h, 1, 11, f_) != 11) return false;
    const uint8_t type = h[0] & 0x1F;
    const size_t size = (size_t{h[1]} << 16) | (size_t{h[2]} << 8) | h[3];
    if (!block_ || block_->size() - used_ < size) {
      auto b = std::make_shared<std::vector<uint8_t>>();
      b->resize(std::max<size_t>(kBlock, size));
      block_ = std::move(b);
      used_ = 0;
    }
    uint8_t* dst = block_->data() + used_;
    uint8_t tail[4];
    if (std::fread(dst, 1, size, f_) != size || std::fread(tail, 1, 4, f_) != 4) {
      ok_ = false;
      return false;
    }
    p = av::Packet();
    p.IsAudio = type == 8;
    p.IsVideo = type == 9;
    p.IsMetadata = type == 18 || type == 15;
    p.TimeStamp = (uint32_t{h[7]} << 24) | (uint32_t{h[4]} << 16) | (uint32_t{h[5]} << 8) | h[6];
    p.StreamID = (uint32_t{h[8]} << 16) | (uint32_t{h[9]} << 8) | h[10];
    p.Data = av::SharedBytes(block_, used_, size);
    used_ += size;
    if (p.IsAudio || p.IsVideo) {
      if (!flv::Demuxer().DemuxH(p)) return Next(p);  // as the reader, skip what fails
    }
    return true;
  }

 private:
  static constexpr size_t kBlock = 512000;
  std::FILE* f_;
  bool ok_ = true;
  std::shared_ptr<std::vector<uint8_t>> block_;
  size_t used_ = 0;
};

}  // namespace corvex::relay::media::hls::testutil
