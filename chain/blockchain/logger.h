// The block store's package logger: the standard logger with the field "prefix" set to
// "blockchain".
//
// Thread safety: the entry is made once, on first use, and may be used from any thread.
#pragma once

#include "chain/log/logger.h"

namespace corvex::blockchain {

const log::Entry& Logger();

}  // namespace corvex::blockchain
