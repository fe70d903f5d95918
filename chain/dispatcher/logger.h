// The dispatcher's package logger: the standard logger with the field "prefix" set to
// "dispatcher".
//
// Thread safety: the entry is made once, on first use, and may be used from any thread.
#pragma once

#include "chain/log/logger.h"

namespace corvex::dispatcher {

const log::Entry& Logger();

}  // namespace corvex::dispatcher
