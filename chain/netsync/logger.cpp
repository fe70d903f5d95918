/*
 * Hands out one shared log entry, built on the first call.
 */
#include "chain/netsync/logger.h"

namespace corvex::netsync {

const log::Entry& Logger() {
  static const log::Entry entry = log::Standard().WithField("prefix", "netsync");
  return entry;
}

}  // namespace corvex::netsync
