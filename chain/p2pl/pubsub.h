// PubSub: what the libp2p messenger needs of a publish/subscribe instance (GossipSub in
// the relay node's stack): publishing bytes on a topic, and subscriptions that give the
// topic's messages one by one.
//
// Thread safety: every method may be called from any thread; one thread reads a
// subscription.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/libp2p/peer_id.h"
#include "platform/sync/context.h"

namespace corvex::p2pl {

struct PubSubMessage {
  libp2p::PeerId from;  // the peer that published it
  std::vector<uint8_t> data;
};

class Subscription {
 public:
  virtual ~Subscription() = default;
  // The next message, waiting for it; an error when ctx ends or the subscription does.
  virtual Expected<PubSubMessage> Next(const sync::Context& ctx) = 0;
  virtual void Cancel() = 0;
};

class PubSub {
 public:
  virtual ~PubSub() = default;
  virtual Status Publish(const std::string& topic, std::span<const uint8_t> data) = 0;
  virtual Expected<std::shared_ptr<Subscription>> Subscribe(const std::string& topic) = 0;
};

}  // namespace corvex::p2pl
