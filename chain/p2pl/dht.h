// DHT: what the libp2p messenger needs of a Kademlia DHT: a bootstrap query, which the
// messenger runs every 10 seconds while it is started.
//
// Thread safety: Bootstrap may be called from any thread.
#pragma once

#include "platform/error/error.h"
#include "platform/sync/context.h"

namespace corvex::p2pl {

class DHT {
 public:
  virtual ~DHT() = default;
  // One bootstrap query, ended by ctx (the messenger gives each 10 seconds).
  virtual Status Bootstrap(const sync::Context& ctx) = 0;
};

}  // namespace corvex::p2pl
