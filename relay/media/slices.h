// SegmentToSlices: one finished MPEG-TS segment cut into the `Segment` slices that go out
// on the node's live topic, each carrying at most sliceSize bytes of the segment and
// enough of its identity (name, sequence number, whole length, duration in seconds, part
// index and count) for a receiver to rebuild it.
//
// Thread safety: a pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "relay/common/proto/pb.h"

namespace corvex::relay::media {

// The slice size of the node's own stream: a slice message stays below the pubsub's
// 1 MiB message limit.
inline constexpr size_t kSliceSize = 921600;

// `duration` in milliseconds; sliceSize > 0. Empty data gives no slices.
std::vector<common::proto::Segment> SegmentToSlices(const std::string& name, uint64_t seqNum,
                                                    int64_t duration, std::span<const uint8_t> data,
                                                    size_t sliceSize);
// The same for a segment the caller gives up: one that fits a slice moves into it rather
// than being copied.
std::vector<common::proto::Segment> SegmentToSlices(const std::string& name, uint64_t seqNum,
                                                    int64_t duration, std::vector<uint8_t>&& data,
                                                    size_t sliceSize);

}  // namespace corvex::relay::media
