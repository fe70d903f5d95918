/*
 * Builds the entry on the first call and returns that same one afterwards.
 */
#include "chain/mempool/logger.h"

namespace corvex::mempool {

const log::Entry& Logger() {
  static const log::Entry entry = log::Standard().WithField("prefix", "mempool");
  return entry;
}

}  // namespace corvex::mempool
