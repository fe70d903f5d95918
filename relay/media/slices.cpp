#include "relay/media/slices.h"

#include <algorithm>

namespace corvex::relay::media {

std::vector<common::proto::Segment> SegmentToSlices(const std::string& name, uint64_t seqNum,
                                                    int64_t duration, std::span<const uint8_t> data,
                                                    size_t sliceSize) {
  std::vector<common::proto::Segment> out;
  if (sliceSize == 0) return out;
  const size_t total = data.size() / sliceSize + (data.size() % sliceSize ? 1 : 0);
  out.reserve(total);
  for (size_t off = 0, part = 0; off < data.size(); off += sliceSize, part++) {
    const size_t n = std::min(sliceSize, data.size() - off);
    common::proto::Segment s;
    s.name = name;
    s.seq = seqNum;
    s.duration = static_cast<double>(duration) / 1000;
    s.part = static_cast<int32_t>(part);
    s.len = static_cast<int32_t>(data.size());
    s.totalParts = static_cast<int32_t>(total);
    s.data.assign(data.begin() + static_cast<std::ptrdiff_t>(off),
                  data.begin() + static_cast<std::ptrdiff_t>(off + n));
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace corvex::relay::media
