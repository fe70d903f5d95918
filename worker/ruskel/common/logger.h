// The helpers' module logger, prefix "worker".
#pragma once

#include "chain/log/logger.h"

namespace corvex::worker::ruskel::common {

const log::Entry& Logger();

}  // namespace corvex::worker::ruskel::common
