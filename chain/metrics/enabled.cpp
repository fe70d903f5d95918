/*
 * Holds the process-wide switch as one atomic flag, which InitFromArgs sets and Enabled reads.
 */
#include "chain/metrics/enabled.h"

#include <atomic>
#include <string_view>

#include "chain/log/logger.h"

namespace corvex::metrics {

namespace {
std::atomic<bool> enabled{false};
}  // namespace

// Relaxed order yields the flag's value alone; it makes no other thread's earlier writes visible
// to the caller.
bool Enabled() { return enabled.load(std::memory_order_relaxed); }

void InitFromArgs(int argc, const char* const* argv) {
  for (int i = 0; i < argc; i++) {
    std::string_view arg = argv[i];
    while (!arg.empty() && arg.front() == '-') arg.remove_prefix(1);
    if (arg == "metrics" || arg == "dashboard") {
      log::Standard().Info("Enabling metrics collection");
      enabled.store(true);
    }
  }
}

}  // namespace corvex::metrics
