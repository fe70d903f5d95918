/*
 * Reports the memory use of the process and gives free heap memory back to the system.
 * MemoryCleanUpLoop does both in turn, and the two steps share atomic counters: ReleaseFreeMemory
 * counts its runs, and MemoryLine prints that count along with the highest use it has seen.
 */
#include "shell/memory.h"

#include <fmt/format.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "chain/log/logger.h"

namespace corvex::shell {

namespace {

std::atomic<uint64_t> collections{0};
// Sampled only when MemoryLine runs, so a peak between two calls is missed.
std::atomic<uint64_t> peak_in_use{0};

// A "Vm..." figure of /proc/self/status in bytes; 0 where there is none.
double StatusBytes(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon makes the whole name match. The kernel gives the figure in kB, and stod stops at
    // the unit: "VmStk:  132 kB" gives 132 * 1024 = 135168.
    if (line.rfind(name + ":", 0) == 0) return std::stod(line.substr(name.size() + 1)) * 1024.0;
  }
  return 0;
}

}  // namespace

std::string MemoryLine() {
  struct mallinfo2 mi = ::mallinfo2();
  const double mib = 1048576.0;
  // Large blocks that malloc maps on their own are not in uordblks, so hblkhd is added.
  double in_use = static_cast<double>(mi.uordblks + mi.hblkhd);
  uint64_t peak = peak_in_use.load();
  // A failed exchange reloads peak, so the loop ends once this value is stored or another thread
  // has stored one at least as high.
  while (in_use > peak && !peak_in_use.compare_exchange_weak(peak, static_cast<uint64_t>(in_use))) {
  }
  double heap_sys = static_cast<double>(mi.arena + mi.hblkhd);
  double stack = StatusBytes("VmStk");
  // The allocator keeps no total of bytes ever allocated; the peak in use stands for it.
  return fmt::format(
      "Memory usage: Alloc = {:.3f} MiB\tTotalAlloc = {:.3f} MiB\tSys = {:.3f} MiB\tNumGC = "
      "{}\tStackInuse = {:.3f} MiB\tStackSys = {:.3f} MiB\tHeapInuse = {:.3f} MiB\tHeapSys = "
      "{:.3f} MiB\n",
      in_use / mib, static_cast<double>(peak_in_use.load()) / mib, StatusBytes("VmRSS") / mib,
      collections.load(), stack / mib, stack / mib, in_use / mib, heap_sys / mib);
}

void ReleaseFreeMemory() {
  ::malloc_trim(0);
  collections.fetch_add(1);
}

void MemoryCleanUpLoop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    std::unique_lock<std::mutex> lock(mu);
    if (cv.wait_for(lock, stop, std::chrono::seconds(30), [] { return false; })) return;
    // wait_for returns its predicate's value, which is false after a time-out and after a stop
    // alike, so this check ends the loop.
    if (stop.stop_requested()) return;
    lock.unlock();
    const log::Entry logger = log::Standard();
    if (logger.Enabled(log::Level::kDebug)) logger.Debug(MemoryLine());
    ReleaseFreeMemory();
  }
}

}  // namespace corvex::shell
