// The records an engine, its router and its users pass around: `Message` (a wire message
// with the peer that handed it over), `RPC` (a wire RPC with the peer it came from), and
// the message identifier.
//
// A Message is built once and then shared read-only through std::shared_ptr<const Message>
// by subscriptions, routers and caches. An RPC put into a peer's queue is shared the same
// way and never changed again: several writers may encode one RPC at the same time.
#pragma once

#include <any>
#include <memory>
#include <string>

#include "platform/error/error.h"
#include "platform/libp2p/peer_id.h"
#include "relay/network/pubsub/pb/rpc.h"

namespace corvex::relay::network::pubsub {

using libp2p::PeerId;

struct Message {
  // The wire message; never null.
  std::shared_ptr<const pb::Message> wire;
  // The peer that handed the message over; the node's own ID for local publishes.
  PeerId ReceivedFrom;
  // What a validator may attach; nothing here sets it.
  std::any ValidatorData;

  const pb::Message& operator*() const { return *wire; }
  const pb::Message* operator->() const { return wire.get(); }
  // The author (`from`) as a peer ID; an error when the bytes are not one.
  Expected<PeerId> GetFrom() const { return PeerId::FromBytes(wire->GetFrom()); }
};

using MessagePtr = std::shared_ptr<const Message>;

// A wire RPC plus the peer of the stream it arrived on (empty for RPCs the node sends).
struct RPC : pb::RPC {
  PeerId from;
};

using RPCPtr = std::shared_ptr<const RPC>;

// Message IDs are byte strings held in std::string (gossip carries them in `string`
// fields unchecked).
using MsgIdFunction = std::string (*)(const pb::Message&);

// `from` followed by `seqno`, as raw bytes; an absent field adds nothing.
std::string DefaultMsgIdFn(const pb::Message& m);

}  // namespace corvex::relay::network::pubsub
