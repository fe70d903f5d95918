// The libp2p messenger's network interface: the operations of the chain node's Network
// (chain/p2p/network.h) and Publish, which puts a message on its channel's pubsub topic.
//
// Peer IDs are the base58 text of libp2p peer IDs. The skipNimbarNode flags are taken
// and ignored.
//
// Thread safety: every operation may be called from any thread once the network is made.
#pragma once

#include "chain/p2p/network.h"
#include "chain/p2p/types/message.h"
#include "platform/error/error.h"

namespace corvex::p2pl {

class Network : public p2p::Network {
 public:
  // Encodes the message with its channel's handler and publishes it on the channel's topic.
  virtual Status Publish(const p2p::types::Message& message) = 0;
};

}  // namespace corvex::p2pl
