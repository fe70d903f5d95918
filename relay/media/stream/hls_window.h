// BasicHLSVideoStream: the sliding window of the last segments of a joined stream, served
// to local players over HLS.
//
// Every added segment gets a fresh URI "<stream ID>_<window start, Unix s>_<n>.ts" (n from
// 1), unique to the window and safe in a URL path; the text before the first "_" is the
// stream ID and the URI holds no "/", which the segment route relies on. A segment that is
// a repeat of a held one (SameSegment: the same incoming name, sequence number and length)
// is ignored; two segments of one name are two. Beyond `maxSize` segments, or beyond
// `maxBytes` bytes of them (0: no byte bound), the oldest leave both the map and the
// playlist; the newest always stays.
//
// A segment's duration steers the playlist's target duration, which never goes down and
// which players wait on between reloads. So a segment is refused (ErrSegmentDuration) when
// its duration is not finite, is negative, or lies far beyond the window's others: above
// kDurationFloor and above kDurationSpread times the longest one held, or above
// kMaxDuration in any case (AcceptsDuration).
//
// A segment whose sequence number does not rise above the previous one's is either a
// restart or late. A restart (a new publish session numbers from 1) is listed after a
// discontinuity, so that a player restarts its timeline there rather than wait for the old
// one; so is a segment whose first presentation time lies before the previous segment's (a
// broadcaster's clock that began again). A late segment, one that completed after a later
// segment of the same session was listed, is refused (ErrLateSegment): it cannot be
// listed in order any more. The names tell them apart where they read as cut seconds
// (hls::SegmentSecond), which rise along a stream across its sessions: a late segment was
// cut before the previous one, and its number lies less than kLateSpan below.
//
// Thread safety: only AddHLSSegment takes the window's lock; the reads take none and rely
// on their caller (the owning downloader calls everything under its own lock). The
// playlist has its own lock, since HTTP tasks encode it after that lock is released. A
// segment handed out stays valid after it slides out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "relay/media/m3u8/playlist.h"

namespace corvex::relay::media::stream {

struct HLSSegment {
  uint64_t SeqNo = 0;
  std::string Name;  // the publisher's name of the segment
  std::vector<uint8_t> Data;
  double Duration = 0;  // seconds
};

// Whether b is a repeat of a: the publisher's name, sequence number and length agree.
inline bool SameSegment(const HLSSegment& a, const HLSSegment& b) {
  return a.Name == b.Name && a.SeqNo == b.SeqNo && a.Data.size() == b.Data.size();
}

using VideoFormat = uint32_t;
constexpr VideoFormat MakeVideoFormatType(uint32_t base) { return base << 1; }
inline constexpr VideoFormat HLS = MakeVideoFormatType(577778);
inline constexpr VideoFormat RTMP = MakeVideoFormatType(577779);
inline constexpr VideoFormat DASH = MakeVideoFormatType(577780);

extern const Error ErrNotFound;  // "Not Found"
// A segment refused for its duration, and one that came after a later one.
extern const Error ErrSegmentDuration, ErrLateSegment;

// Segment durations, in seconds, that a window takes (see above).
inline constexpr double kDurationFloor = 60;
inline constexpr double kDurationSpread = 4;
inline constexpr double kMaxDuration = 600;
// How far below the previous sequence number a late segment's may lie.
inline constexpr uint64_t kLateSpan = 8;
// Defined for callers that compare against them; nothing here returns them.
extern const Error ErrVideoManifest, ErrAddHLSSegment, ErrBadHLSBuffer, ErrEOF, ErrDisposed,
    ErrTimeout, ErrEmptyQueue, ErrBufferFull, ErrBufferEmpty, ErrBufferItemType,
    ErrDroppedRTMPStream, ErrHttpReqFailed;

class AppData {
 public:
  virtual ~AppData() = default;
  virtual std::string StreamID() = 0;
};

// Told of each added segment (ended false) and of the end (no segment, ended true).
using Subscriber = std::function<void(std::shared_ptr<const HLSSegment>, bool ended)>;

class HLSVideoStream {
 public:
  virtual ~HLSVideoStream() = default;
  // Adds the segment; ErrSegmentDuration or ErrLateSegment when it is refused.
  virtual Status AddHLSSegment(std::shared_ptr<const HLSSegment> seg) = 0;
  // Whether a repeat of seg is held, so that AddHLSSegment would ignore it.
  virtual bool HoldsSegment(const HLSSegment& seg) = 0;
  // Whether a segment of this duration (seconds) would be taken now.
  virtual bool AcceptsDuration(double seconds) = 0;
  virtual stream::AppData* AppData() = 0;
  virtual void End() = 0;
  virtual Expected<std::shared_ptr<const HLSSegment>> GetHLSSegment(const std::string& uri) = 0;
  virtual VideoFormat GetStreamFormat() = 0;
  virtual std::string GetStreamID() = 0;
  // The playlist once it holds at least the minimum of segments; null before.
  virtual Expected<std::shared_ptr<m3u8::MediaPlaylist>> GetStreamPlaylist() = 0;
  virtual void SetSubscriber(Subscriber s) = 0;
  virtual std::string String() = 0;
};

class BasicHLSVideoStream : public HLSVideoStream {
 public:
  BasicHLSVideoStream(const BasicHLSVideoStream&) = delete;
  BasicHLSVideoStream& operator=(const BasicHLSVideoStream&) = delete;

  // Null when the playlist cannot hold maxSize segments (more than 500). maxBytes bounds
  // the bytes of the segments held (0: no bound).
  static std::unique_ptr<BasicHLSVideoStream> NewBasicHLSVideoStream(const std::string& strmID,
                                                                     unsigned minSize,
                                                                     unsigned maxSize,
                                                                     size_t maxBytes = 0);

  Status AddHLSSegment(std::shared_ptr<const HLSSegment> seg) override;
  bool HoldsSegment(const HLSSegment& seg) override;
  bool AcceptsDuration(double seconds) override;
  // Bytes of the segments held.
  size_t BytesHeld() const { return bytes_; }
  stream::AppData* AppData() override { return nullptr; }
  void End() override;
  Expected<std::shared_ptr<const HLSSegment>> GetHLSSegment(const std::string& uri) override;
  VideoFormat GetStreamFormat() override { return HLS; }
  std::string GetStreamID() override { return strmID_; }
  Expected<std::shared_ptr<m3u8::MediaPlaylist>> GetStreamPlaylist() override;
  void SetSubscriber(Subscriber s) override { subscriber_ = std::move(s); }
  std::string String() override;

 private:
  BasicHLSVideoStream(std::string strmID, unsigned minSize, unsigned maxSize, size_t maxBytes,
                      std::shared_ptr<m3u8::MediaPlaylist> pl);

  std::shared_ptr<m3u8::MediaPlaylist> plCache_;
  std::map<std::string, std::shared_ptr<const HLSSegment>> segMap_;
  std::vector<std::string> segNames_;  // oldest first
  std::mutex lock_;
  std::string strmID_;
  Subscriber subscriber_;
  unsigned minSize_, maxSize_;
  size_t maxBytes_;
  size_t bytes_ = 0;  // of the segments held
  uint64_t seq_ = 1;
  int64_t startedAt_;
  // The previous added segment's sequence number, first presentation time and cut second.
  std::optional<uint64_t> lastSeqNo_;
  std::optional<uint64_t> lastPts_;
  std::optional<int64_t> lastSecond_;
};

}  // namespace corvex::relay::media::stream
