/*
 * Keeps the entry in a function-local static, so callers share one object.
 */
#include "chain/dispatcher/logger.h"

namespace corvex::dispatcher {

const log::Entry& Logger() {
  static const log::Entry entry = log::Standard().WithField("prefix", "dispatcher");
  return entry;
}

}  // namespace corvex::dispatcher
