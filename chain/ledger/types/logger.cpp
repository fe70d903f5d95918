/*
 * Returns a function-local static, which C++ initialises once even under concurrent first calls.
 */
#include "chain/ledger/types/logger.h"

namespace corvex::ledger::types {

const log::Entry& Logger() {
  static const log::Entry entry = log::Standard().WithField("prefix", "ledger");
  return entry;
}

}  // namespace corvex::ledger::types
