// The per-stream cache of the RTMP fan-out: the last metadata packet, the last video and
// AAC sequence headers, and the video frames since the last key frame, so that a writer
// joining a running stream starts with a decodable picture.
//
//   Cache      Write files a packet where it belongs; Send replays metadata, the video
//              sequence header, the AAC sequence header, then the GOP, in that order,
//              each only when present, and stops at the first failed write.
//   GopCache   `count` slots of at most maxGOPCap packets; nothing is cached before the
//              first key frame (a video key frame that is not a sequence header), which
//              empties the slot and starts it; a full slot takes nothing more until the
//              next key frame.
//   SpecialCache one packet; a new one replaces it.
//
// Each cached packet is a copy of the record; the GOP's payload bytes are shared, not
// copied, and a SpecialCache's are copied.
//
// Thread safety: none; the stream task alone writes and sends a stream's cache.
#pragma once

#include <vector>

#include "platform/error/error.h"
#include "relay/media/av/packet.h"
#include "relay/media/av/rw.h"

namespace corvex::relay::media::rtmp::cache {

inline constexpr int maxGOPCap = 1024;

class SpecialCache {
 public:
  // Keeps a copy of the bytes too: these few small packets stay for the whole broadcast,
  // and a view would keep the whole receive block they came in from being used again.
  void Write(const av::Packet& p) {
    p_ = p;
    p_.Data = av::SharedBytes(std::vector<uint8_t>(p.Data.span().begin(), p.Data.span().end()));
    full_ = true;
  }
  // Nothing when empty.
  Status Send(av::WriteCloser& w) const;
  bool full() const { return full_; }
  const av::Packet& packet() const { return p_; }

 private:
  bool full_ = false;
  av::Packet p_;
};

class GopCache {
 public:
  explicit GopCache(int count) : count_(count), gops_(static_cast<size_t>(count)) {}

  void Write(const av::Packet& p);
  // The slots' packets, oldest GOP first.
  Status Send(av::WriteCloser& w) const;
  // Packets cached, all slots together.
  size_t size() const;

 private:
  struct array {
    int index = 0;  // packets held
    std::vector<av::Packet> packets;
  };

  bool start_ = false;
  int num_ = 0;
  int count_;
  int nextindex_ = 0;
  std::vector<array> gops_;
};

class Cache {
 public:
  Cache() : gop_(1) {}

  void Write(const av::Packet& p);
  Status Send(av::WriteCloser& w) const;

  const GopCache& gop() const { return gop_; }

 private:
  GopCache gop_;
  SpecialCache videoSeq_;
  SpecialCache audioSeq_;
  SpecialCache metadata_;
};

}  // namespace corvex::relay::media::rtmp::cache
