/*
 * Decodes a live message's payload to spot part 0 of a segment.
 */
#include "relay/network/live_messages.h"

#include "relay/common/proto/pb.h"

namespace corvex::relay::network {

bool StartsSegment(const pubsub::pb::Message& m) {
  common::proto::StreamMessage sm;
  if (!sm.Unmarshal(m.GetData())) return false;
  const auto* seg = sm.GetSegment();
  // `seg` is null for a stream description, giving false.
  return seg && seg->GetPart() == 0;
}

}  // namespace corvex::relay::network
