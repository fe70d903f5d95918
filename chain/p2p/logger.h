// The peer-to-peer package logger: the standard logger with the field "prefix" set to
// "p2p".
//
// Thread safety: the entry is made once, on first use, and may be used from any thread.
#pragma once

#include "chain/log/logger.h"

namespace corvex::p2p {

const log::Entry& Logger();

}  // namespace corvex::p2p
