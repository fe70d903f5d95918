/*
 * Rebuilds segments from slices that may come in any order and more than once.
 * SegmentCache::AddSlice drives the work: it finds or opens the assembler, makes room in the byte
 * budget, marks the assembler as just fed and stores the slice. On completion it builds the
 * segment and only then releases the parts, since ToSegment reads what Release frees. Both the
 * limit per segment and the limit per stream are computed from kept_.
 */
#include "relay/media/segment_assembler.h"

#include <algorithm>
#include <cstring>

#include "relay/media/media_log.h"

namespace corvex::relay::media {

bool AcceptableFirstSlice(const common::proto::Segment& slice) {
  return slice.totalParts >= 1 && slice.totalParts <= kMaxSegmentParts &&
         slice.len <= kStreamByteBudget;
}

// Repeats the tests of AddSegmentSlice without changing anything, so that AddSlice evicts other
// segments only for data that will be stored; the two must change together. While Count is 0 the
// slice's own announcement sets the bounds.
bool SegmentAssembler::WouldKeep(const common::proto::Segment& slice) const {
  const auto n = static_cast<int64_t>(slice.data.size());
  if (Count == 0) {
    return AcceptableFirstSlice(slice) && slice.part >= 0 && slice.part < slice.totalParts &&
           n <= std::max<int32_t>(slice.len, 0);
  }
  return slice.part >= 0 && static_cast<size_t>(slice.part) < Segments.size() &&
         !received_[static_cast<size_t>(slice.part)] && kept_ + n <= std::max<int64_t>(Len, 0);
}

void SegmentAssembler::Release() {
  for (auto& part : Segments) common::proto::Bytes().swap(part);
  kept_ = 0;
}

bool SegmentAssembler::AddSegmentSlice(common::proto::Segment& slice) {
  if (Count == 0) {
    if (!AcceptableFirstSlice(slice)) {
      MediaLog().Debugf(
          "Dropped first slice of unacceptable size: name={}, seq={}, len={}, "
          "totalParts={}",
          slice.name, slice.seq, slice.len, slice.totalParts);
      return false;
    }
    SeqNo = slice.seq;
    Name = slice.name;
    Duration = slice.duration;
    TotalParts = slice.totalParts;
    Len = slice.len;
    // These three vectors share the part index and must stay the same size.
    Segments.assign(static_cast<size_t>(TotalParts), {});
    received_.assign(Segments.size(), false);
    partLen_.assign(Segments.size(), 0);
    kept_ = 0;
  }
  if (slice.part < 0 || static_cast<size_t>(slice.part) >= Segments.size()) {
    MediaLog().Debugf(
        "Unexpected slice received: sa.SeqNo={}, sa.Name={}, sa.Duration={}, sa.TotalParts={}, "
        "len(sa.Segments)={}, s.seq={}, s.name={}, s.totalParts={}",
        SeqNo, Name, Duration, TotalParts, Segments.size(), slice.seq, slice.name,
        slice.totalParts);
    return false;
  }
  const auto i = static_cast<size_t>(slice.part);
  // A repeated part leaves the first copy in place, and the return below still gives true if the
  // assembler was already complete.
  if (!received_[i]) {
    const auto n = static_cast<int64_t>(slice.data.size());
    // Recorded even if the data is dropped below, because ToSegment finds the overflow from these
    // lengths: with Len 5 and two parts of 3 bytes, one part is held but 6 bytes are counted.
    partLen_[i] = n;
    // Data beyond the announced length can never become part of a segment (ToSegment
    // refuses it), so it is counted but not held.
    if (kept_ + n <= std::max<int64_t>(Len, 0)) {
      Segments[i] = std::move(slice.data);
      kept_ += n;
    }
    received_[i] = true;
    Count++;
  }
  return Count == TotalParts;
}

std::shared_ptr<const stream::HLSSegment> SegmentAssembler::ToSegment() const {
  if (Len < 0) return nullptr;
  // Lay the parts out first, so that an overflow is found before the buffer is filled and
  // whether or not the overflowing data was kept.
  int64_t start = 0;
  for (size_t i = 0; i < partLen_.size(); i++) {
    if (start + partLen_[i] > Len) {
      MediaLog().Errorf("Invalid segment received: sa.Len={}, start={}, len(sa.Segments[i]={}", Len,
                        start, partLen_[i]);
      return nullptr;
    }
    start += partLen_[i];
  }
  // Half is rounded up: a Len of 13 needs 7 bytes, while 6 are enough for 12. The 64-bit sum keeps
  // Len + 1 from overflowing.
  if (start < (int64_t{Len} + 1) / 2) {
    MediaLog().Errorf("Incomplete segment received: sa.Len={}, received={}", Len, start);
    return nullptr;
  }
  auto seg = std::make_shared<stream::HLSSegment>();
  seg->SeqNo = SeqNo;
  seg->Name = Name;
  seg->Duration = Duration;
  seg->Data.assign(static_cast<size_t>(Len), 0);
  size_t at = 0;
  // A total within Len means that no part was left unkept, so before Release these sizes equal
  // partLen_ and the copies stay inside the buffer.
  for (const auto& part : Segments) {
    if (!part.empty()) std::memcpy(seg->Data.data() + at, part.data(), part.size());
    at += part.size();
  }
  return seg;
}

SegmentAssembler* SegmentCache::Find(const common::proto::Segment& slice) {
  for (auto& sa : sas_)
    if (sa->SameSegment(slice)) return sa.get();
  return nullptr;
}

SegmentAssembler* SegmentCache::AddSegmentAssembler(std::unique_ptr<SegmentAssembler> sa) {
  if (sas_.size() < kSegmentCacheSize) {
    sas_.push_back(std::move(sa));
    return sas_.back().get();
  }
  auto lowest = sas_.begin();
  for (auto it = sas_.begin(); it != sas_.end(); ++it)
    if ((*it)->SeqNo < (*lowest)->SeqNo) lowest = it;
  *lowest = std::move(sa);
  return lowest->get();
}

// Skips assemblers that hold no bytes: dropping one frees nothing, and a completed one must stay
// to recognise repeats. Erasing moves the unique_ptrs and not the assemblers, so `keep` stays
// valid.
void SegmentCache::makeRoom(const SegmentAssembler* keep, int64_t n) {
  while (static_cast<int64_t>(BytesHeld()) + n > kStreamByteBudget) {
    auto victim = sas_.end();
    for (auto it = sas_.begin(); it != sas_.end(); ++it) {
      if (it->get() == keep || (*it)->kept_ == 0) continue;
      if (victim == sas_.end() || (*it)->lastFed_ < (*victim)->lastFed_) victim = it;
    }
    if (victim == sas_.end()) return;
    MediaLog().Debugf("Dropped segment in progress for room: name={}, seq={}, held={}",
                      (*victim)->Name, (*victim)->SeqNo, (*victim)->kept_);
    sas_.erase(victim);
  }
}

SliceResult SegmentCache::AddSlice(common::proto::Segment& slice, stream::HLSVideoStream& window) {
  SegmentAssembler* sa = Find(slice);
  if (!sa) {
    // Tested before AssemblerFor, which may replace a segment in progress; a slice that is refused
    // must not cost one.
    if (!window.AcceptsDuration(slice.duration)) {
      MediaLog().Debugf(
          "Dropped first slice of unacceptable duration: name={}, seq={}, duration={}", slice.name,
          slice.seq, slice.duration);
      return {};
    }
    sa = AssemblerFor(slice);
    if (!sa) return {};
  }
  SliceResult r{.taken = true};
  if (sa->IsCompleted()) return r;  // a repeat
  if (sa->WouldKeep(slice)) makeRoom(sa, static_cast<int64_t>(slice.data.size()));
  sa->lastFed_ = ++fed_;
  if (!sa->AddSegmentSlice(slice)) return r;
  // The result is null when the lengths do not fit, and the data is released in that case too.
  r.segment = sa->ToSegment();
  sa->Release();
  return r;
}

SegmentAssembler* SegmentCache::AssemblerFor(const common::proto::Segment& slice) {
  if (SegmentAssembler* sa = Find(slice)) return sa;
  if (!AcceptableFirstSlice(slice)) {
    MediaLog().Debugf(
        "Dropped first slice of unacceptable size: name={}, seq={}, len={}, "
        "totalParts={}",
        slice.name, slice.seq, slice.len, slice.totalParts);
    return nullptr;
  }
  return AddSegmentAssembler(std::make_unique<SegmentAssembler>());
}

size_t SegmentCache::BytesHeld() const {
  size_t n = 0;
  for (const auto& sa : sas_) n += sa->BytesHeld();
  return n;
}

}  // namespace corvex::relay::media
