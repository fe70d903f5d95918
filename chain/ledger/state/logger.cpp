/*
 * Each call returns the same static entry by reference.
 */
#include "chain/ledger/state/logger.h"

namespace corvex::ledger::state {

const log::Entry& Logger() {
  static const log::Entry entry = log::Standard().WithField("prefix", "ledger");
  return entry;
}

}  // namespace corvex::ledger::state
