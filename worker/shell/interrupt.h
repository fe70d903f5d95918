// The interrupt signal (SIGINT) of the programs' start commands, handled once.
//
// BlockInterrupt blocks SIGINT in the calling thread; threads started after it inherit
// the mask, so the signal stays pending for WaitForInterrupt alone (children started
// through platform/proc get a clear mask). WaitForInterrupt waits until SIGINT arrives or
// `stop` is requested; once it has taken the signal it unblocks SIGINT in its thread, so
// a second interrupt ends the process at once by the signal's default action. No other
// signal is handled.
//
// Thread contract: BlockInterrupt on the main thread before any other thread starts;
// WaitForInterrupt on one task only.
#pragma once

#include <stop_token>

namespace corvex::worker::shell {

void BlockInterrupt();
// True when the interrupt came; false when stop was requested first.
bool WaitForInterrupt(std::stop_token stop);

}  // namespace corvex::worker::shell
