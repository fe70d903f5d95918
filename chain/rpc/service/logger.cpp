/*
 * Hands out one function-local static, whose initialization C++ guards against races.
 */
#include "chain/rpc/service/logger.h"

namespace corvex::rpc::service {

const log::Entry& Logger() {
  static const log::Entry entry = log::GetLoggerForModule("rpc");
  return entry;
}

}  // namespace corvex::rpc::service
