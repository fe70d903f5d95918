// SegmentAssembler and SegmentCache: a remote stream's MPEG-TS segments rebuilt from the
// slices its publisher sends on the live topic.
//
// An assembler takes the segment's identity (sequence number, name, duration, number of
// slices, length) from the first slice it is given and then keeps each slice's data by
// part index until every part has arrived once. Slices find their assembler by the
// segment's name, sequence number and length together (SameSegment): a publisher may name
// two segments alike (one that names them by the wall-clock second, or the same name met
// again after a restart), and such segments are two, not a repeat. Later slices are not
// otherwise compared with the first: only their part index and data count. A completed
// assembler is kept, without its data, so a repeated slice of its segment finds it and
// completes nothing new.
//
// Bounds on what a peer may announce and send. The publisher cuts what its segmenter makes,
// whatever the bit rate and key-frame interval, so no fixed segment length bounds memory;
// a budget per stream does. A first slice must announce 1 to kMaxSegmentParts parts and at
// most kStreamByteBudget bytes (AcceptableFirstSlice), and a duration the stream's window
// takes (HLSVideoStream::AcceptsDuration); others are dropped before anything is
// allocated. The slice data a stream's cache holds for its segments in progress stays
// within kStreamByteBudget: a slice that would take it past gives the room of the
// segments fed least recently, which are dropped (a segment being sent is not starved by
// ones that stopped). An assembler keeps at most its announced length in slice data: a
// slice that would take it past that is counted but not kept, since such a segment can
// only end as "Invalid segment received". A completed segment whose parts add up to less
// than half its announced length is refused too ("Incomplete segment received"): the
// buffer a segment gets is its announced length, and a peer must not have one byte stand
// for megabytes of zeros. So a stream's cache holds at most kSegmentCacheSize assemblers
// and kStreamByteBudget bytes, and every segment built holds at least half of its bytes
// from the peer. The window holds its own budget of finished segments (downloader.h).
//
// Thread safety: plain values; the owning downloader serialises all use under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "relay/common/proto/pb.h"
#include "relay/media/stream/hls_window.h"

namespace corvex::relay::media {

// The bytes of slice data a stream's segments in progress may hold together, and the bytes
// of finished segments its window may hold: 96 MiB, three 10-s segments at 24 Mbit/s with
// room to spare. A segment announced longer than this fits neither and is refused.
inline constexpr int64_t kStreamByteBudget = int64_t{96} << 20;
// The most slices a segment may be announced with. The publisher cuts a segment into
// slices of 921,600 bytes, 110 for the longest segment the budget takes; this leaves room
// for smaller slices.
inline constexpr int32_t kMaxSegmentParts = 4096;
// Segments being reassembled at once per stream.
inline constexpr size_t kSegmentCacheSize = 3;

// Whether a slice may open an assembler: 1 to kMaxSegmentParts parts and a length of at
// most kStreamByteBudget (a negative length is let through: it ends in no segment, as
// ToSegment says, after allocating nothing).
bool AcceptableFirstSlice(const common::proto::Segment& slice);

class SegmentAssembler {
 public:
  SegmentAssembler() = default;
  SegmentAssembler(const SegmentAssembler&) = delete;
  SegmentAssembler& operator=(const SegmentAssembler&) = delete;

  // Adds one slice, taking its data; true when every part has now been received. A first
  // slice that AcceptableFirstSlice refuses, and a slice whose part index is out of range,
  // change nothing and give false.
  bool AddSegmentSlice(common::proto::Segment& slice);
  // The whole segment of a completed assembler: the parts in order in a zero-filled buffer
  // of `Len` bytes. None when `Len` is negative, the parts run past it or add up to less
  // than half of it.
  std::shared_ptr<const stream::HLSSegment> ToSegment() const;
  // Lets the slice data go; the assembler still knows its segment and which parts came.
  void Release();
  // Whether AddSegmentSlice would keep the slice's data.
  bool WouldKeep(const common::proto::Segment& slice) const;
  // Every part received (an assembler that has taken no first slice is not completed).
  bool IsCompleted() const { return TotalParts > 0 && Count == TotalParts; }
  // Whether the slice belongs to this assembler's segment: the same name, sequence number
  // and length.
  bool SameSegment(const common::proto::Segment& slice) const {
    return TotalParts > 0 && Name == slice.name && SeqNo == slice.seq && Len == slice.len;
  }
  // Bytes of slice data held.
  size_t BytesHeld() const { return static_cast<size_t>(kept_); }

  uint64_t SeqNo = 0;
  std::string Name;
  double Duration = 0;  // seconds
  int32_t TotalParts = 0;
  int32_t Count = 0;
  int32_t Len = 0;
  std::vector<common::proto::Bytes> Segments;  // by part index; empty until received

 private:
  friend class SegmentCache;

  std::vector<bool> received_;
  std::vector<int64_t> partLen_;  // each received part's length, kept or not
  int64_t kept_ = 0;
  uint64_t lastFed_ = 0;  // the cache's count when a slice last came for it
};

// What one slice did in a stream's cache.
struct SliceResult {
  bool taken = false;  // it belongs to a segment in the cache (a slice to count)
  std::shared_ptr<const stream::HLSSegment> segment;  // the segment it completed, if any
};

class SegmentCache {
 public:
  SegmentCache() = default;
  SegmentCache(const SegmentCache&) = delete;
  SegmentCache& operator=(const SegmentCache&) = delete;

  // The assembler of the slice's segment (SameSegment), scanning in cache order; null when
  // none.
  SegmentAssembler* Find(const common::proto::Segment& slice);
  // Appends while fewer than kSegmentCacheSize are held; otherwise takes the place of the
  // assembler with the lowest SeqNo (the first in cache order among equals). Returns the
  // assembler as held.
  SegmentAssembler* AddSegmentAssembler(std::unique_ptr<SegmentAssembler> sa);
  // The assembler a slice goes to: the one of its segment, else a new one added to
  // the cache. Null, with the cache unchanged, when the slice would open an assembler but
  // AcceptableFirstSlice refuses it: a refused slice cannot push a segment in progress out.
  SegmentAssembler* AssemblerFor(const common::proto::Segment& slice);
  // One slice of the stream whose window is `window`, taking its data: into its segment's
  // assembler (a new one only when the first slice is acceptable and the window takes its
  // duration), within the stream's byte budget. A slice that completes its segment gives
  // the segment, built once (a repeat of a completed segment's slice is taken and builds
  // nothing); the assembler then lets its data go.
  SliceResult AddSlice(common::proto::Segment& slice, stream::HLSVideoStream& window);

  size_t size() const { return sas_.size(); }
  size_t BytesHeld() const;

 private:
  // Drops the assemblers other than `keep` fed least recently, until n more bytes fit the
  // budget.
  void makeRoom(const SegmentAssembler* keep, int64_t n);

  std::vector<std::unique_ptr<SegmentAssembler>> sas_;
  uint64_t fed_ = 0;  // slices taken so far
};

}  // namespace corvex::relay::media
