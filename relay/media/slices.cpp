/*
 * Cuts a segment into slices that share one identity and differ in part index and data. The span
 * overload copies each piece; the rvalue overload moves the buffer when a single slice is enough
 * and otherwise calls the span one, so both give equal slices for equal input.
 */
#include "relay/media/slices.h"

#include <algorithm>

namespace corvex::relay::media {
namespace {

// Slice `part` of `total` of a segment of `len` bytes, without its data.
common::proto::Segment Slice(const std::string& name, uint64_t seqNum, int64_t duration,
                             size_t part, size_t total, size_t len) {
  common::proto::Segment s;
  s.name = name;
  s.seq = seqNum;
  s.duration = static_cast<double>(duration) / 1000;
  s.part = static_cast<int32_t>(part);
  s.len = static_cast<int32_t>(len);
  s.totalParts = static_cast<int32_t>(total);
  return s;
}

}  // namespace

std::vector<common::proto::Segment> SegmentToSlices(const std::string& name, uint64_t seqNum,
                                                    int64_t duration, std::span<const uint8_t> data,
                                                    size_t sliceSize) {
  std::vector<common::proto::Segment> out;
  if (sliceSize == 0) return out;
  // Rounds up: 2,000,000 bytes at 921,600 give 2 full slices and a third of 156,800.
  const size_t total = data.size() / sliceSize + (data.size() % sliceSize ? 1 : 0);
  out.reserve(total);
  for (size_t off = 0, part = 0; off < data.size(); off += sliceSize, part++) {
    const size_t n = std::min(sliceSize, data.size() - off);
    common::proto::Segment s = Slice(name, seqNum, duration, part, total, data.size());
    s.data.assign(data.begin() + static_cast<std::ptrdiff_t>(off),
                  data.begin() + static_cast<std::ptrdiff_t>(off + n));
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<common::proto::Segment> SegmentToSlices(const std::string& name, uint64_t seqNum,
                                                    int64_t duration, std::vector<uint8_t>&& data,
                                                    size_t sliceSize) {
  // Empty data must take this path, since the move below would give one empty slice instead of
  // none.
  if (sliceSize == 0 || data.empty() || data.size() > sliceSize) {
    // The explicit span selects the copying overload.
    return SegmentToSlices(name, seqNum, duration, std::span<const uint8_t>(data), sliceSize);
  }
  std::vector<common::proto::Segment> out;
  // The size has to be read here, before the next statement moves the data away.
  out.push_back(Slice(name, seqNum, duration, 0, 1, data.size()));
  out.back().data = std::move(data);
  return out;
}

}  // namespace corvex::relay::media
