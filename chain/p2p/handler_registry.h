// HandlerRegistry: which MessageHandler serves each channel, the table behind
// Network::RegisterMessageHandler in every messenger.
//
// Register binds the handler's channels in the order GetChannelIDs lists them. A
// channel that already has a handler is an error, logged at error level as
// "Message handler is already added for channelID: <n>"; the handler's remaining
// channels are then not bound, while those bound before the conflict stay bound.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "chain/common/channel_id.h"
#include "chain/p2p/message_handler.h"

namespace corvex::p2p {

class HandlerRegistry {
 public:
  HandlerRegistry() = default;
  HandlerRegistry(const HandlerRegistry&) = delete;
  HandlerRegistry& operator=(const HandlerRegistry&) = delete;

  // False when a channel was already bound (and the rest of the handler's channels were
  // left unbound).
  bool Register(std::shared_ptr<MessageHandler> handler);
  // The handler bound to the channel, or null.
  std::shared_ptr<MessageHandler> Get(common::ChannelIDEnum channelID) const;

 private:
  mutable std::mutex mu_;
  std::map<common::ChannelIDEnum, std::shared_ptr<MessageHandler>> handlers_;
};

}  // namespace corvex::p2p
