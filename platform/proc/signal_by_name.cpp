#include "platform/proc/signal_by_name.h"

#include <signal.h>

#include <exception>
#include <vector>

#include "platform/proc/process.h"

namespace corvex::proc {

namespace {

// A process that ends while the lookup reads its entries under /proc makes the read fail,
// and the stream reader reports that as an exception; the lookup is then made again,
// since the scan has to be whole for the kill to reach every process of the name.
constexpr int kScanAttempts = 20;

std::vector<pid_t> Lookup(std::string_view program) {
  for (int attempt = 1;; attempt++) {
    try {
      return FindByName(program);
    } catch (const std::exception&) {
      if (attempt == kScanAttempts) return {};
    }
  }
}

}  // namespace

size_t SignalByName(std::string_view program, int sig) {
  size_t sent = 0;
  for (pid_t pid : Lookup(program)) {
    if (pid > 0 && ::kill(pid, sig) == 0) sent++;
  }
  return sent;
}

}  // namespace corvex::proc
