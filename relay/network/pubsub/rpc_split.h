// What both routers share for sending: splitting an RPC that would reach the frame limit
// into parts that stay below it, the uniform shuffles behind every random choice, and the
// connect request of a peer learnt by peer exchange.
//
// Thread safety: the routines keep no state but the process-wide generator, which is
// locked, so they may run on any thread (in practice on a router's event loop).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/libp2p/discovery/backoff.h"
#include "platform/libp2p/envelope.h"
#include "relay/network/pubsub/message.h"

namespace corvex::relay::network::pubsub {

// A peer to dial, with the signed peer record it came with in a PRUNE, if any.
struct connectInfo {
  PeerId p;
  std::optional<libp2p::Envelope> spr;
};

// The generator behind every random choice of the overlay: seeded from the clock once,
// shared by every thread of the process.
libp2p::discovery::LockedRandom& processRandom();

// Splits `rpc` into RPCs that each encode to at most `limit` bytes, so that a frame
// reader of that limit takes every one: messages first, then subscription entries, then the
// control part (whole as the last part when it fits, otherwise entry by entry, with IWANT
// and IHAVE ID lists cut into buckets). Each item is charged what it really adds to a part:
// its key and length prefix, and for a control entry the growth of the control field's own
// prefix. An RPC already below the limit comes back alone. Fails with "message with len=%d
// exceeds limit %d" when a message cannot fit even in a part of its own. Messages and
// entries are shared with `rpc`, not copied.
Expected<std::vector<RPCPtr>> fragmentRPC(const RPCPtr& rpc, size_t limit);

// Cuts message IDs into buckets whose cost (each ID as a field: its length, the length's
// varint and a key byte) stays within `limit`; an ID costing more than the limit is left
// out with a warning. Always at least one bucket, possibly empty.
std::vector<std::vector<std::string>> fragmentMessageIds(const std::vector<std::string>& ids,
                                                         size_t limit);

// Uniform shuffles in place, on processRandom().
void shufflePeers(std::vector<PeerId>& peers);
void shufflePeerInfo(std::vector<pb::PeerInfo>& peers);
void shuffleStrings(std::vector<std::string>& strs);

}  // namespace corvex::relay::network::pubsub
