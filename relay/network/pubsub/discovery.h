// The hooks through which an engine asks topic discovery for peers. Topic discovery over
// the DHT implements them and is installed with WithDiscovery; without it the engine's
// discovery does nothing.
//
// Thread safety: Start, Advertise and StopAdvertise are called on the event loop and must
// not block; Discover is called on the caller's thread (Subscribe, Relay) and may wait
// while its own request queue is full, giving up when the engine's context ends; Bootstrap
// is called on a publisher's thread and waits.
#pragma once

#include <functional>
#include <string>

#include "platform/error/error.h"
#include "platform/sync/context.h"

namespace corvex::relay::network::pubsub {

class PubSub;
class PubSubRouter;

// Whether the router is ready to publish on the topic; run on the event loop.
using RouterReady = std::function<Expected<bool>(PubSubRouter*, const std::string&)>;

class Discovery {
 public:
  virtual ~Discovery() = default;
  // During the engine's construction; an error fails the construction.
  virtual Status Start(PubSub* p) = 0;
  virtual void Advertise(const std::string& topic) = 0;
  virtual void StopAdvertise(const std::string& topic) = 0;
  virtual void Discover(const std::string& topic) = 0;
  // Searches for the topic's peers until `ready` says the router is ready for it; false
  // when ctx or the engine's context ends first.
  virtual bool Bootstrap(const sync::Context& ctx, const std::string& topic,
                         const RouterReady& ready) = 0;
};

}  // namespace corvex::relay::network::pubsub
