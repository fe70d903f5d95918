// MediaPlaylist: an HLS media playlist (RFC 8216, version 3 unless a feature raises it)
// held in a ring of fixed capacity, with its text built once and served from a cache until
// the playlist changes.
//
// A live playlist slides: Remove drops the oldest segment and advances the media sequence
// number, and the discontinuity sequence number when that segment began after a
// discontinuity (written once it is above 0), so that players keep counting
// discontinuities across reloads. Encode lists at most `winsize` segments from the oldest
// (0: all). Durations are written with three decimals after a conversion to single
// precision, the target duration as a whole number of seconds that never goes down. No
// segment of a duration that is not finite or is negative is appended, and the target
// duration is written as a whole number from 0 whatever a decoded text set it to.
//
// Thread safety: AppendSegment, Remove, Encode, ResetCache, Close, Append, Slide and
// InsertSegment take the playlist's mutex, so one thread may add while HTTP tasks encode.
// Count, Len, WinSize and Version read one word without it. The other setters are for a
// playlist that one thread builds. Encode hands out its own copy of the text, which later
// changes never touch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace corvex::relay::media::m3u8 {

extern const Error ErrPlaylistFull;          // "playlist is full"
extern const Error ErrSegmentAlreadyExists;  // "segment already exists"
// A segment whose duration is not finite or is negative; no playlist lists one.
extern const Error ErrInvalidDuration;

enum MediaType : unsigned { MediaTypeNone = 0, EVENT = 1, VOD = 2 };

struct Key {
  std::string Method, URI, IV, Keyformat, Keyformatversions;
};

struct Map {
  std::string URI;
  int64_t Limit = 0, Offset = 0;
};

enum SCTE35Syntax : unsigned { SCTE35_67_2014 = 0, SCTE35_OATCLS = 1 };
enum SCTE35CueType : unsigned { SCTE35Cue_Start = 0, SCTE35Cue_Mid = 1, SCTE35Cue_End = 2 };

struct SCTE {
  SCTE35Syntax Syntax = SCTE35_67_2014;
  SCTE35CueType CueType = SCTE35Cue_Start;
  std::string Cue, ID;
  double Time = 0, Elapsed = 0;
};

struct WV {
  unsigned AudioChannels = 0, AudioFormat = 0, AudioProfileIDC = 0, AudioSampleSize = 0,
           AudioSamplingFrequency = 0;
  std::string CypherVersion, ECM;
  unsigned VideoFormat = 0, VideoFrameRate = 0, VideoLevelIDC = 0, VideoProfileIDC = 0;
  std::string VideoResolution, VideoSAR;
};

// An RFC 3339 time whose zone is "Z", ±hh:mm, ±hhmm or ±hh, with up to nine fraction
// digits.
struct DateTime;
Expected<DateTime> FullTimeParse(std::string_view text);

// A point in time with the zone offset it is written in.
struct DateTime {
  std::chrono::sys_time<std::chrono::nanoseconds> utc{};
  int offset_seconds = 0;  // east of UTC
  bool IsZero() const { return utc.time_since_epoch().count() == 0 && offset_seconds == 0; }
};

struct MediaSegment {
  uint64_t SeqId = 0;
  std::string Title;
  std::string URI;
  double Duration = 0;
  int64_t Limit = 0, Offset = 0;  // byte range, in force when Limit > 0
  std::shared_ptr<m3u8::Key> Key;
  std::shared_ptr<m3u8::Map> Map;  // stored, never written into the text
  bool Discontinuity = false;
  std::shared_ptr<m3u8::SCTE> SCTE;
  DateTime ProgramDateTime;  // zero: none
};

class MediaPlaylist {
 public:
  MediaPlaylist(const MediaPlaylist&) = delete;
  MediaPlaylist& operator=(const MediaPlaylist&) = delete;

  // Fails with "capacity must be greater than winsize or equal" when winsize > capacity.
  static Expected<std::unique_ptr<MediaPlaylist>> NewMediaPlaylist(unsigned winsize,
                                                                   unsigned capacity);

  // ErrPlaylistFull when every slot is taken, ErrInvalidDuration for a duration that is
  // not finite or is negative.
  Status AppendSegment(std::shared_ptr<MediaSegment> seg);
  // "playlist is empty" when nothing is held.
  Status Remove();
  std::string Encode();
  std::string String() { return Encode(); }
  unsigned Count() const { return count_.load(std::memory_order_relaxed); }
  unsigned Len() const { return Count(); }

  unsigned WinSize() const { return winsize_.load(std::memory_order_relaxed); }
  Status SetWinSize(unsigned winsize);
  uint8_t Version() const { return ver_.load(std::memory_order_relaxed); }
  void SetVersion(uint8_t v) { ver_ = v; }
  void DurationAsInt(bool yes);
  void ResetCache();
  void Close();

  Status Append(const std::string& uri, double duration, const std::string& title);
  void Slide(const std::string& uri, double duration, const std::string& title);
  Status InsertSegment(uint64_t seqNo, std::shared_ptr<MediaSegment> seg);

  void SetDefaultKey(const std::string& method, const std::string& uri, const std::string& iv,
                     const std::string& keyformat, const std::string& keyformatversions);
  void SetDefaultMap(const std::string& uri, int64_t limit, int64_t offset);
  void SetIframeOnly();
  Status SetKey(const std::string& method, const std::string& uri, const std::string& iv,
                const std::string& keyformat, const std::string& keyformatversions);
  Status SetMap(const std::string& uri, int64_t limit, int64_t offset);
  Status SetRange(int64_t limit, int64_t offset);
  Status SetSCTE(const std::string& cue, const std::string& id, double time);
  Status SetSCTE35(std::shared_ptr<m3u8::SCTE> scte35);
  Status SetDiscontinuity();
  Status SetProgramDateTime(DateTime value);

  // Reads a media playlist line by line into this one: the tags Encode writes, playlist
  // types, "#EXT-X-ENDLIST", keys, maps, ranges, cues, dates and one segment per URI line
  // (a full ring grows). In strict mode the first error ends decoding; otherwise bad
  // lines are skipped.
  Status Decode(std::string_view text, bool strict);
  Status DecodeFrom(std::istream& in, bool strict);

  // Public as in the playlist's own record; under the mutex where the header says so.
  double TargetDuration = 0;
  uint64_t SeqNo = 0;
  uint64_t DiscontinuitySeq = 0;
  std::vector<std::shared_ptr<MediaSegment>> Segments;  // the ring; slots stay filled
  std::string Args;
  bool Iframe = false;
  bool Live = true;
  m3u8::MediaType MediaType = MediaTypeNone;
  std::shared_ptr<m3u8::Key> Key;
  std::shared_ptr<m3u8::Map> Map;
  std::shared_ptr<m3u8::WV> WV;

 private:
  explicit MediaPlaylist(unsigned capacity);
  // With mu_ held.
  Status AppendLocked(std::shared_ptr<MediaSegment> seg);
  Status RemoveLocked();
  MediaSegment* Newest();
  void Build(std::string* out) const;

  bool durationAsInt_ = false;
  std::atomic<unsigned> winsize_{0};
  unsigned capacity_;  // grows only while decoding
  unsigned head_ = 0, tail_ = 0;
  std::atomic<unsigned> count_{0};
  std::string buf_;
  std::atomic<uint8_t> ver_{3};
  std::mutex mu_;
  bool dirty_ = true;
};

}  // namespace corvex::relay::media::m3u8
