// SignalByName: sends a signal to every running process of one program name, the way
// "killall -<sig> <name>" and "pkill -<sig> <name>" do, on FindByName's lookup.
//
// Names are matched as FindByName matches them (the executable's file name, or the name
// the system keeps for the process). This process is never signalled; processes this user
// may not signal are passed over. A lookup that meets a process ending under it is made
// again, so that no process of the name is missed and no failure escapes.
//
// Thread safety: a free function.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvex::proc {

// The number of processes the signal was delivered to (0 when none matched).
size_t SignalByName(std::string_view program, int sig);

}  // namespace corvex::proc
