// The transaction package's logger: the standard logger with the field "prefix" set to
// "ledger". A panic line throws log::PanicError after it is written.
//
// Thread safety: the entry is made once, on first use, and may be used from any thread.
#pragma once

#include "chain/log/logger.h"

namespace corvex::ledger::types {

const log::Entry& Logger();

}  // namespace corvex::ledger::types
