/*
 * Builds one log entry, shared by every caller in the package.
 */
#include "chain/uptime/logger.h"

namespace corvex::uptime {

const log::Entry& Logger() {
  static const log::Entry entry = log::Standard().WithField("prefix", "uptime miner");
  return entry;
}

}  // namespace corvex::uptime
