// The snapshot package's logger: the standard logger with the field "prefix" set to
// "snapshot". The chain node has only this start-up step of the package.
//
// Thread safety: the entry is made once, on first use, and may be used from any thread.
#pragma once

#include "chain/log/logger.h"

namespace corvex::snapshot {

const log::Entry& Logger();

}  // namespace corvex::snapshot
