// The netsync package logger: the standard logger with the field "prefix" set to
// "netsync". The sync manager also writes to its module logger "sync".
//
// Thread safety: the entry is made once, on first use, and may be used from any thread.
#pragma once

#include "chain/log/logger.h"

namespace corvex::netsync {

const log::Entry& Logger();

}  // namespace corvex::netsync
