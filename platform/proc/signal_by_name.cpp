/*
 * Sends a signal to each process FindByName lists and counts the calls that kill accepts.
 */
#include "platform/proc/signal_by_name.h"

#include <signal.h>

#include <vector>

#include "platform/proc/process.h"

namespace corvex::proc {

size_t SignalByName(std::string_view program, int sig) {
  size_t sent = 0;
  for (pid_t pid : FindByName(program)) {
    // Only positive IDs get through, since kill takes 0 and negative values as process groups.
    if (pid > 0 && ::kill(pid, sig) == 0) sent++;
  }
  return sent;
}

}  // namespace corvex::proc
