// LiveNetwork: the calls the media path makes on the node's overlay for live streams,
// named as the overlay's Network names them, so that the Network serves as one as it is.
//
//   LivePublish(topic, data)  publishes on the live instance; failures are the overlay's to
//                             log, and none is reported; data given up (an rvalue vector)
//                             may be published without a copy
//   RevaDidscribe(topic)      joins the live topic when needed and subscribes to it
//   LiveLeave(topic)          closes and forgets the live topic
//
// Thread safety: every call may come from any thread; an implementation serialises itself.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "relay/network/pubsub/topic.h"

namespace corvex::relay::media {

class LiveNetwork {
 public:
  virtual ~LiveNetwork() = default;
  virtual void LivePublish(const std::string& topic, std::span<const uint8_t> data) = 0;
  virtual void LivePublish(const std::string& topic, std::vector<uint8_t>&& data) {
    LivePublish(topic, std::span<const uint8_t>(data));
  }
  virtual Expected<std::shared_ptr<network::pubsub::Subscription>> RevaDidscribe(
      const std::string& topic) = 0;
  virtual void LiveLeave(const std::string& topic) = 0;
};

}  // namespace corvex::relay::media
