// The uptime miner's package logger: the standard logger with the field "prefix" set to
// "uptime miner".
//
// Thread safety: the entry is made once, on first use, and may be used from any thread.
#pragma once

#include "chain/log/logger.h"

namespace corvex::uptime {

const log::Entry& Logger();

}  // namespace corvex::uptime
