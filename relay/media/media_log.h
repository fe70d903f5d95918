// The "Media" logger of the media server and stream download.
//
// Thread safety: a Logger may be used from any thread.
#pragma once

#include "relay/common/logger.h"

namespace corvex::relay::media {

const common::Logger& MediaLog();

}  // namespace corvex::relay::media
