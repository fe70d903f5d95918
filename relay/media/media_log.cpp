#include "relay/media/media_log.h"

namespace corvex::relay::media {

const common::Logger& MediaLog() {
  static const common::Logger log("Media");
  return log;
}

}  // namespace corvex::relay::media
