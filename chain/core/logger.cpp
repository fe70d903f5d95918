/*
 * Builds the package's log entry on first call, then reuses it.
 */
#include "chain/core/logger.h"

namespace corvex::core {

const log::Entry& Logger() {
  static const log::Entry entry = log::Standard().WithField("prefix", "core");
  return entry;
}

}  // namespace corvex::core
