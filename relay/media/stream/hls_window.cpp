/*
 * Keeps a sliding window of finished segments and the playlist that lists them. AddHLSSegment
 * ignores a segment already held, refuses bad durations and late arrivals, appends the rest under
 * its own numbering, trims the oldest and then tells the subscriber. The playlist, segNames_
 * (oldest first) and segMap_ describe the same segments, and bytes_ is the sum of their sizes, so
 * they must change together.
 */
#include "relay/media/stream/hls_window.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "relay/media/hls/segment_names.h"
#include "relay/media/ts/pes_time.h"

namespace corvex::relay::media::stream {

const Error ErrNotFound("Not Found");
const Error ErrSegmentDuration("segment duration out of range");
const Error ErrLateSegment("segment came after a later one");
const Error ErrVideoManifest("ErrVideoManifest");
const Error ErrAddHLSSegment("ErrAddHLSSegment");
const Error ErrBadHLSBuffer("BadHLSBuffer");
const Error ErrEOF("ErrEOF");
const Error ErrDisposed("queue: disposed");
const Error ErrTimeout("queue: poll timed out");
const Error ErrEmptyQueue("queue: empty queue");
const Error ErrBufferFull("Stream Buffer Full");
const Error ErrBufferEmpty("Stream Buffer Empty");
const Error ErrBufferItemType("Buffer Item Type Not Recognized");
const Error ErrDroppedRTMPStream("RTMP Stream Stopped Without EOF");
const Error ErrHttpReqFailed("Http Request Failed");

namespace {
// Ring slots of every window's playlist; the window removes beyond its maximum first.
constexpr unsigned kPlaylistCapacity = 500;
}  // namespace

// startedAt_ becomes part of each URI, so a window opened for the same stream in a later second
// does not reuse earlier URIs.
BasicHLSVideoStream::BasicHLSVideoStream(std::string strmID, unsigned minSize, unsigned maxSize,
                                         size_t maxBytes, std::shared_ptr<m3u8::MediaPlaylist> pl)
    : plCache_(std::move(pl)),
      strmID_(std::move(strmID)),
      minSize_(minSize),
      maxSize_(maxSize),
      maxBytes_(maxBytes),
      startedAt_(std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count()) {}

std::unique_ptr<BasicHLSVideoStream> BasicHLSVideoStream::NewBasicHLSVideoStream(
    const std::string& strmID, unsigned minSize, unsigned maxSize, size_t maxBytes) {
  auto pl = m3u8::MediaPlaylist::NewMediaPlaylist(maxSize, kPlaylistCapacity);
  if (!pl) return nullptr;
  std::shared_ptr<m3u8::MediaPlaylist> shared = std::move(*pl);
  return std::unique_ptr<BasicHLSVideoStream>(
      new BasicHLSVideoStream(strmID, minSize, maxSize, maxBytes, std::move(shared)));
}

bool BasicHLSVideoStream::AcceptsDuration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return false;
  double longest = 0;
  for (const auto& [uri, held] : segMap_) longest = std::max(longest, held->Duration);
  // The limit follows the longest segment held, between the floor and kMaxDuration; in an empty
  // window `longest` is 0 and the floor applies.
  return seconds <= std::min(kMaxDuration, std::max(kDurationFloor, kDurationSpread * longest));
}

bool BasicHLSVideoStream::HoldsSegment(const HLSSegment& seg) {
  for (const auto& [uri, held] : segMap_) {
    if (SameSegment(*held, seg)) return true;
  }
  return false;
}

Status BasicHLSVideoStream::AddHLSSegment(std::shared_ptr<const HLSSegment> seg) {
  // Held to the end, so that the duplicate test and the insertion are one step for concurrent
  // callers.
  std::lock_guard lock(lock_);
  if (HoldsSegment(*seg)) return {};
  if (!AcceptsDuration(seg->Duration)) return Fail(ErrSegmentDuration);
  auto pts = ts::FirstPts(seg->Data);
  auto second = hls::SegmentSecond(seg->Name);
  bool discontinuity = false;
  if (lastSeqNo_) {
    // A lower number may be a late segment or a publisher that began counting again. It is late
    // only if it is less than kLateSpan behind and its name gives an earlier second; a 9 after a
    // 10 with the same second is taken and marked as a discontinuity.
    if (seg->SeqNo < *lastSeqNo_ && *lastSeqNo_ - seg->SeqNo < kLateSpan && second && lastSecond_ &&
        *second < *lastSecond_) {
      return Fail(ErrLateSegment);
    }
    discontinuity =
        seg->SeqNo <= *lastSeqNo_ || (pts && lastPts_ && ts::PtsBefore(*pts, *lastPts_));
  }
  // The window's own number is used because the publisher's may repeat or go back; seq_ advances
  // only after the append succeeds, so a failure leaves no gap.
  const uint64_t n = seq_;
  std::string uri = fmt::format("{}_{}_{}.ts", strmID_, startedAt_, n);
  auto entry = std::make_shared<m3u8::MediaSegment>();
  entry->SeqId = n;
  entry->Duration = seg->Duration;
  entry->URI = uri;
  entry->Discontinuity = discontinuity;
  if (auto st = plCache_->AppendSegment(std::move(entry)); !st) return st;
  seq_++;
  lastSeqNo_ = seg->SeqNo;
  // A segment without a PTS clears this, and the next one is then judged by number alone.
  lastPts_ = pts;
  lastSecond_ = second;
  segNames_.push_back(uri);
  segMap_[uri] = seg;
  bytes_ += seg->Data.size();
  // The byte limit spares the last segment, so one larger than maxBytes_ can still be served; a
  // maxBytes_ of 0 sets no byte limit.
  while (plCache_->Count() > maxSize_ ||
         (maxBytes_ > 0 && bytes_ > maxBytes_ && plCache_->Count() > 1)) {
    (void)plCache_->Remove();
    auto oldest = segMap_.find(segNames_.front());
    // Subtracted before the erase, which may free the segment.
    bytes_ -= oldest->second->Data.size();
    segMap_.erase(oldest);
    segNames_.erase(segNames_.begin());
  }
  if (subscriber_) subscriber_(seg, false);
  return {};
}

void BasicHLSVideoStream::End() {
  // The end is told as a null segment with true, so a subscriber must test the flag before using
  // the pointer.
  if (subscriber_) subscriber_(nullptr, true);
}

Expected<std::shared_ptr<const HLSSegment>> BasicHLSVideoStream::GetHLSSegment(
    const std::string& uri) {
  auto it = segMap_.find(uri);
  if (it == segMap_.end()) return Fail(ErrNotFound);
  return it->second;
}

Expected<std::shared_ptr<m3u8::MediaPlaylist>> BasicHLSVideoStream::GetStreamPlaylist() {
  // Too few segments is a success holding a null pointer, so callers must test both.
  if (plCache_->Count() < minSize_) return std::shared_ptr<m3u8::MediaPlaylist>();
  return plCache_;
}

std::string BasicHLSVideoStream::String() {
  return fmt::format("StreamID: {}, Type: {}, len: {}", strmID_, GetStreamFormat(), segMap_.size());
}

}  // namespace corvex::relay::media::stream
