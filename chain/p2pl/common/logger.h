// The libp2p messenger's package logger: the standard logger with the field "prefix" set
// to "p2pl".
//
// Thread safety: the entry is made once, on first use, and may be used from any thread.
#pragma once

#include "chain/log/logger.h"

namespace corvex::p2pl::common {

const log::Entry& Logger();

}  // namespace corvex::p2pl::common
