// The launcher's supervision logger: module lines with the prefix "launcher". The probe's
// lines and the hand-off's fatal line go to the standard logger (log::Standard()) instead.
//
// Thread safety: the entry may be used from any thread.
#pragma once

#include "chain/log/logger.h"

namespace corvex::launcher::supervision::command {

const log::Entry& Logger();

}  // namespace corvex::launcher::supervision::command
