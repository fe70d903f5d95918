// SegmentAssembler and SegmentCache: a remote stream's MPEG-TS segments rebuilt from the
// slices its publisher sends on the live topic.
//
// An assembler takes the segment's identity (sequence number, name, duration, number of
// slices, length) from the first slice it is given and then keeps each slice's data by
// part index until every part has arrived once. Later slices are not compared with the
// first: only their part index and data count. A completed assembler is kept, so a
// repeated slice completes it again.
//
// Bounds on what a peer may announce. A first slice must announce 1 to kMaxSegmentParts
// parts and at most kMaxSegmentLen bytes (AcceptableFirstSlice); others are dropped before
// anything is allocated. An assembler keeps at most its announced length in slice data: a
// slice that would take it past that is counted but not kept, since such a segment can
// only end as "Invalid segment received". So one assembler holds at most kMaxSegmentLen
// bytes, and a cache at most kSegmentCacheSize assemblers.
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

// The most slices a segment may be announced with. The publisher cuts a segment into
// slices of 921,600 bytes, so this leaves room for segments of several GiB.
inline constexpr int32_t kMaxSegmentParts = 4096;
// The longest segment a first slice may announce, in bytes.
inline constexpr int64_t kMaxSegmentLen = int64_t{256} << 20;
// Segments being reassembled at once per stream.
inline constexpr size_t kSegmentCacheSize = 3;

// Whether a slice may open an assembler: 1 to kMaxSegmentParts parts and a length of at
// most kMaxSegmentLen (a negative length is let through: it ends in no segment, as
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
  // of `Len` bytes. None when `Len` is negative or the parts run past it.
  std::shared_ptr<const stream::HLSSegment> ToSegment() const;
  bool IsCompleted() const { return Count == TotalParts; }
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
  std::vector<bool> received_;
  std::vector<int64_t> partLen_;  // each received part's length, kept or not
  int64_t kept_ = 0;
};

class SegmentCache {
 public:
  SegmentCache() = default;
  SegmentCache(const SegmentCache&) = delete;
  SegmentCache& operator=(const SegmentCache&) = delete;

  // The assembler of that segment name, scanning in cache order; null when none.
  SegmentAssembler* FindByName(const std::string& name);
  // Appends while fewer than kSegmentCacheSize are held; otherwise takes the place of the
  // assembler with the lowest SeqNo (the first in cache order among equals). Returns the
  // assembler as held.
  SegmentAssembler* AddSegmentAssembler(std::unique_ptr<SegmentAssembler> sa);
  // The assembler a slice goes to: the one of its segment name, else a new one added to
  // the cache. Null, with the cache unchanged, when the slice would open an assembler but
  // AcceptableFirstSlice refuses it: a refused slice cannot push a segment in progress out.
  SegmentAssembler* AssemblerFor(const common::proto::Segment& slice);

  size_t size() const { return sas_.size(); }
  size_t BytesHeld() const;

 private:
  std::vector<std::unique_ptr<SegmentAssembler>> sas_;
};

}  // namespace corvex::relay::media
