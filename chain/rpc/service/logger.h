// The service's module logger "rpc" (its lines carry the field prefix=rpc).
//
// Thread safety: made once, on first use; used from any thread.
#pragma once

#include "chain/log/logger.h"

namespace corvex::rpc::service {

const log::Entry& Logger();

}  // namespace corvex::rpc::service
