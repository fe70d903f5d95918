// The mempool package's logger: the standard logger with the field "prefix" set to
// "mempool". The chain node has only this start-up step of the package.
//
// Thread safety: the entry is made once, on first use, and may be used from any thread.
#pragma once

#include "chain/log/logger.h"

namespace corvex::mempool {

const log::Entry& Logger();

}  // namespace corvex::mempool
