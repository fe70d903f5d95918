// What the Network reads of the messages on its live topics: each carries a StreamMessage
// (a slice of a segment, or the stream's description after each segment).
#pragma once

#include "relay/network/pubsub/pb/rpc.h"

namespace corvex::relay::network {

// Whether `m` is the first slice of a segment, where a viewer that has nothing of the stream
// yet can begin: caught up from there, it has the whole segment and what follows it.
bool StartsSegment(const pubsub::pb::Message& m);

}  // namespace corvex::relay::network
