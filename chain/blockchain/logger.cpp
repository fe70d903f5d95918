/*
 * Keeps one tagged log entry in a function-local static, returned by reference.
 */
#include "chain/blockchain/logger.h"

namespace corvex::blockchain {

const log::Entry& Logger() {
  static const log::Entry entry = log::Standard().WithField("prefix", "blockchain");
  return entry;
}

}  // namespace corvex::blockchain
