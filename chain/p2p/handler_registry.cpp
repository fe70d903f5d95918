/*
 * Binds channels to shared handlers in a map that registration and lookup reach under one mutex.
 */
#include "chain/p2p/handler_registry.h"

#include "chain/p2p/logger.h"

namespace corvex::p2p {

bool HandlerRegistry::Register(std::shared_ptr<MessageHandler> handler) {
  if (!handler) return false;
  std::lock_guard<std::mutex> lock(mu_);
  // The handler is called with mu_ held, so its GetChannelIDs must not call back into this
  // registry.
  for (common::ChannelIDEnum id : handler->GetChannelIDs()) {
    if (handlers_.count(id) != 0) {
      Logger().Errorf("Message handler is already added for channelID: {}", int(id));
      return false;
    }
    handlers_[id] = handler;
  }
  return true;
}

std::shared_ptr<MessageHandler> HandlerRegistry::Get(common::ChannelIDEnum channelID) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = handlers_.find(channelID);
  return it == handlers_.end() ? nullptr : it->second;
}

}  // namespace corvex::p2p
