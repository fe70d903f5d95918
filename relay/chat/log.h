// The chat rooms' logger, "Chat".
#pragma once

#include "relay/common/logger.h"

namespace corvex::relay::chat {

inline const common::Logger& Log() {
  static const common::Logger logger("Chat");
  return logger;
}

}  // namespace corvex::relay::chat
