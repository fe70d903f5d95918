// The one logger of the pubsub engine, its streams, validation and routers.
#pragma once

#include "relay/common/logger.h"

namespace corvex::relay::network::pubsub {

inline const common::Logger& Log() {
  static const common::Logger kLog("Pubsub");
  return kLog;
}

}  // namespace corvex::relay::network::pubsub
