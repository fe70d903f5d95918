// The one logger of the overlay's Network object.
#pragma once

#include "relay/common/logger.h"

namespace corvex::relay::network {

inline const common::Logger& Log() {
  static const common::Logger kLog("Network");
  return kLog;
}

}  // namespace corvex::relay::network
