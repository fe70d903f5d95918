/*
 * Returns a function-local static, so the reference stays valid between calls.
 */
#include "chain/p2p/logger.h"

namespace corvex::p2p {

const log::Entry& Logger() {
  static const log::Entry entry = log::Standard().WithField("prefix", "p2p");
  return entry;
}

}  // namespace corvex::p2p
