/*
 * Callers share one function-local static entry, whose first construction C++ makes thread-safe.
 */
#include "chain/snapshot/logger.h"

namespace corvex::snapshot {

const log::Entry& Logger() {
  static const log::Entry entry = log::Standard().WithField("prefix", "snapshot");
  return entry;
}

}  // namespace corvex::snapshot
