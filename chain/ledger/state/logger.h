// The ledger state's package logger: the standard logger with the field "prefix" set to
// "ledger". A panic line throws log::PanicError after it is written, which stops the
// state transition that wrote it.
//
// Thread safety: the entry is made once, on first use, and may be used from any thread.
#pragma once

#include "chain/log/logger.h"

namespace corvex::ledger::state {

const log::Entry& Logger();

}  // namespace corvex::ledger::state
