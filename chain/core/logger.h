// The chain records' package logger: the standard logger with the field "prefix" set to
// "core". Stake, vote and pool operations log through it; a fatal line ends the process.
//
// Thread safety: the entry is made once, on first use, and may be used from any thread.
#pragma once

#include "chain/log/logger.h"

namespace corvex::core {

const log::Entry& Logger();

}  // namespace corvex::core
