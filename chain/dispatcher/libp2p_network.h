// LibP2PNetwork: a network of the libp2p kind, the operations of p2p::Network plus
// Publish. The dispatcher keeps a slot for one but uses only the Network operations.
//
// Thread safety: as p2p::Network.
#pragma once

#include "chain/p2p/network.h"
#include "chain/p2p/types/message.h"
#include "platform/error/error.h"

namespace corvex::dispatcher {

class LibP2PNetwork : public p2p::Network {
 public:
  // Publishes the message on its channel's topic.
  virtual Status Publish(const p2p::types::Message& message) = 0;
};

}  // namespace corvex::dispatcher
