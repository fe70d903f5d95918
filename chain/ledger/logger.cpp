/*
 * Returns a reference to one static entry, never a copy.
 */
#include "chain/ledger/logger.h"

namespace corvex::ledger {

const log::Entry& Logger() {
  static const log::Entry entry = log::Standard().WithField("prefix", "ledger");
  return entry;
}

}  // namespace corvex::ledger
