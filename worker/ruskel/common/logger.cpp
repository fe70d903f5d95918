/*
 * Builds the shared log entry on first use and never frees it.
 */
#include "worker/ruskel/common/logger.h"

namespace corvex::worker::ruskel::common {

const log::Entry& Logger() {
  static const log::Entry* entry = new log::Entry(log::GetLoggerForModule("worker"));
  return *entry;
}

}  // namespace corvex::worker::ruskel::common
