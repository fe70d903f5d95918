// ResourceProbe: what a process costs while a test runs, read from /proc: its threads,
// resident memory, open descriptors and CPU time, sampled on a thread of the probe's own
// over a window, giving the figures before, their peaks during, and after. Hostile-peer
// tables read their bounds with it: start a probe on the program under attack, run the
// attack, and check what it added.
//
//   testkit::ResourceProbe probe(node.pid());        // samples "before" at once
//   ... the attack ...
//   testkit::ResourceWindow w = probe.Stop();        // one last sample: "after"
//   EXPECT_TRUE(testkit::WithinBounds(w, {.threads = 4, .resident_bytes = 32 << 20}))
//       << "the attack with 500 streams";
//
// Probing this very process counts the probe's own thread (and, while it reads them, one
// descriptor) in every sample, "before" included, so it adds nothing to a difference.
// A sample that cannot be read (the process has ended) is skipped; `samples` says how many
// were read.
//
// Test code only. A probe is made, stopped and destroyed on one thread; Window may be asked
// from any thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/sync/context.h"
#include "platform/sync/task_group.h"
#include "platform/sync/waitgroup.h"

namespace corvex::testkit {

struct ResourceUsage {
  size_t threads = 0;
  uint64_t resident_bytes = 0;
  size_t descriptors = 0;
  std::chrono::nanoseconds cpu{0};  // user and system time of every thread, so far
};

// One reading of process `pid`; nullopt when it cannot be read (no such process).
std::optional<ResourceUsage> ReadResourceUsage(pid_t pid);

struct ResourceWindow {
  ResourceUsage before;  // the first sample
  ResourceUsage peak;    // the largest value of each figure, each on its own
  ResourceUsage after;   // the last sample
  size_t samples = 0;
};

// How much a window may add: each bound, when set, is the most its figure's peak may rise
// above "before" (for cpu: the CPU time used between "before" and "after").
struct ResourceBounds {
  std::optional<size_t> threads;
  std::optional<uint64_t> resident_bytes;
  std::optional<size_t> descriptors;
  std::optional<std::chrono::nanoseconds> cpu;
};

// Each figure of `w` past its bound, as "threads rose by 40 (8 before, 48 at the peak),
// bound 16", joined by "; "; empty when every bound holds. A window of no samples is past
// every bound.
std::string OverBounds(const ResourceWindow& w, const ResourceBounds& b);

// For EXPECT_TRUE and ASSERT_TRUE: fails naming each figure past its bound.
inline ::testing::AssertionResult WithinBounds(const ResourceWindow& w, const ResourceBounds& b) {
  std::string over = OverBounds(w, b);
  if (over.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << over;
}

class ResourceProbe {
 public:
  // Starts sampling `pid` every `period`, and returns once the first sample is taken.
  explicit ResourceProbe(pid_t pid = ::getpid(),
                         std::chrono::milliseconds period = std::chrono::milliseconds(20));
  ~ResourceProbe();  // stops
  ResourceProbe(const ResourceProbe&) = delete;
  ResourceProbe& operator=(const ResourceProbe&) = delete;

  // The window so far: "after" is the latest sample.
  ResourceWindow Window() const;
  // Takes one last sample, ends the sampling and gives the whole window. Later calls give
  // the same window.
  ResourceWindow Stop();

 private:
  void Sample();

  const pid_t pid_;
  mutable std::mutex mu_;
  ResourceWindow window_;
  sync::Context ctx_;
  sync::CancelFunc cancel_;
  sync::WaitGroup first_;
  sync::TaskGroup sampler_;  // last: joined before the rest goes
};

}  // namespace corvex::testkit
