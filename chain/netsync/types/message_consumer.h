// MessageConsumer: the one operation through which the sync manager hands the blocks it
// has not seen to the uptime miner.
//
// Thread safety: AddMessage is called from the sync manager's thread; an implementation
// may hold the caller up while its own queue is full.
#pragma once

#include <any>

namespace corvex::netsync {

class MessageConsumer {
 public:
  virtual ~MessageConsumer() = default;
  // Takes one message: in the node a std::shared_ptr<core::Block>.
  virtual void AddMessage(std::any message) = 0;
};

}  // namespace corvex::netsync
