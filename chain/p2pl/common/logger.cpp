/*
 * Hands each caller a reference to one function-local static log entry.
 */
#include "chain/p2pl/common/logger.h"

namespace corvex::p2pl::common {

const log::Entry& Logger() {
  static const log::Entry entry = log::Standard().WithField("prefix", "p2pl");
  return entry;
}

}  // namespace corvex::p2pl::common
