// The memory clean-up routine of the start command: every 30 seconds it logs the
// allocator's figures at debug level on the standard logger and hands memory no longer
// in use back to the system.
//
// Thread safety: MemoryLine and ReleaseFreeMemory may be called from any thread.
#pragma once

#include <stop_token>
#include <string>

namespace corvex::shell {

// "Memory usage: Alloc = ... MiB\tTotalAlloc = ..." with the eight figures.
std::string MemoryLine();
// Returns the allocator's free memory to the system; counts as one collection.
void ReleaseFreeMemory();
// Logs and releases every 30 seconds until stop is requested.
void MemoryCleanUpLoop(std::stop_token stop);

}  // namespace corvex::shell
