// The resource probe against a child that spends on command: this test binary run again
// with ResourceProbeChild selected and CORVEX_PROBE_CHILD set, which starts threads,
// allocates and touches memory, opens descriptors and spins when its input says so, and
// answers each command with "done".
#include "platform/testkit/resource_probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/sync/context.h"
#include "platform/sync/task_group.h"
#include "platform/testkit/child_process.h"
#include "platform/testkit/testkit.h"

namespace corvex::testkit {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildVar = "CORVEX_PROBE_CHILD";
constexpr size_t kThreads = 12;
constexpr size_t kMiB = 48;
constexpr size_t kDescriptors = 20;

TEST(ResourceProbeChild, SpendsOnCommand) {
  if (std::getenv(kChildVar) == nullptr) GTEST_SKIP() << "run by ResourceProbe only";
  auto [hold, release] = sync::WithCancel(sync::Context::Background());
  sync::TaskGroup threads;
  // The threads the first task of a process starts (the joiner, the timer service) are up
  // before the probe's first sample.
  ASSERT_TRUE(threads.Go([] {}));
  threads.Wait();
  std::unique_ptr<char[]> memory;
  std::vector<int> fds;
  for (std::string cmd; std::getline(std::cin, cmd);) {
    if (cmd == "threads") {
      for (size_t i = 0; i < kThreads; i++) EXPECT_TRUE(threads.Go([hold = hold] { hold.Wait(); }));
    } else if (cmd == "memory") {
      memory.reset(new char[kMiB << 20]);
      std::memset(memory.get(), 1, kMiB << 20);  // resident only once touched
    } else if (cmd == "descriptors") {
      for (size_t i = 0; i < kDescriptors; i++) fds.push_back(::open("/dev/null", O_RDONLY));
    } else if (cmd == "spin") {
      // 300 ms of the child's own processor time, however long a loaded machine takes to
      // give it that much.
      const std::clock_t end = std::clock() + CLOCKS_PER_SEC * 3 / 10;
      volatile uint64_t x = 0;
      while (std::clock() < end) x = x + 1;
    } else if (cmd == "release") {
      release();
      threads.Wait();
      memory.reset();
      for (int fd : fds) ::close(fd);
      fds.clear();
    }
    std::cout << "done " << cmd << std::endl;
  }
  release();
}

// Sends `cmd` and waits for its answer, skipping the lines the test framework writes.
bool Command(ChildProcess& child, const std::string& cmd) {
  if (!child.WriteLine(cmd)) return false;
  for (;;) {
    auto line = child.ReadLine(60s);
    if (!line) return false;
    if (*line == "done " + cmd) return true;
  }
}

TEST(ResourceProbe, SeesWhatAChildSpendsAndNamesTheFigurePastItsBound) {
  ChildProcess child({.argv = {"/proc/self/exe", "--gtest_filter=ResourceProbeChild.*"},
                      .env = {std::string(kChildVar) + "=1"}});
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(Command(child, "ready")) << "the child did not answer";

  ResourceProbe probe(child.pid());
  const ResourceUsage before = probe.Window().before;
  ASSERT_EQ(probe.Window().samples, 1u) << "the first sample is taken before the probe returns";
  EXPECT_GE(before.threads, 1u);
  EXPECT_GT(before.resident_bytes, 0u);
  EXPECT_GE(before.descriptors, 3u);

  for (const char* cmd : {"threads", "memory", "descriptors", "spin"}) {
    ASSERT_TRUE(Command(child, cmd)) << "step " << cmd;
  }
  // The probe samples on its own time: wait until a sample has seen the whole peak.
  ASSERT_TRUE(Eventually([&] {
    auto p = probe.Window().peak;
    return p.threads >= before.threads + kThreads &&
           p.resident_bytes >= before.resident_bytes + (kMiB << 20) &&
           p.descriptors >= before.descriptors + kDescriptors;
  })) << "no sample saw the child's threads, memory and descriptors together";
  ASSERT_TRUE(Command(child, "release"));
  ASSERT_TRUE(Eventually([&] { return probe.Window().after.threads == before.threads; }))
      << "no sample after the child's threads ended";
  ResourceWindow w = probe.Stop();

  EXPECT_EQ(w.before.threads, before.threads);
  EXPECT_EQ(w.after.threads, before.threads);
  EXPECT_LT(w.after.descriptors, w.peak.descriptors);
  EXPECT_GE(w.after.cpu - w.before.cpu, 200ms) << "the child spun for 300 ms";
  EXPECT_EQ(w.peak.cpu, w.after.cpu);

  // Loose bounds hold; tight ones fail, naming each figure past its bound.
  EXPECT_TRUE(WithinBounds(w, {.threads = kThreads + 4,
                               .resident_bytes = (kMiB + 32) << 20,
                               .descriptors = kDescriptors + 4,
                               .cpu = 60s}));
  auto tight = WithinBounds(w, {.threads = 2, .descriptors = kDescriptors + 4});
  ASSERT_FALSE(tight);
  std::string why = tight.message();
  EXPECT_NE(why.find("threads rose by " + std::to_string(w.peak.threads - w.before.threads)),
            std::string::npos)
      << why;
  EXPECT_NE(why.find("bound 2"), std::string::npos) << why;
  EXPECT_EQ(why.find("descriptors"), std::string::npos) << why;
  std::string all = OverBounds(
      w, {.threads = 0, .resident_bytes = 0, .descriptors = 0, .cpu = std::chrono::nanoseconds(0)});
  for (const char* figure : {"threads", "resident memory", "descriptors", "CPU time"}) {
    EXPECT_NE(all.find(figure), std::string::npos) << figure << " missing from: " << all;
  }

  // Stop again gives the same window; a process that has ended reads as nothing.
  EXPECT_EQ(probe.Stop().samples, w.samples);
  const pid_t pid = child.pid();
  child.Signal(SIGKILL);
  child.Wait();
  EXPECT_FALSE(ReadResourceUsage(pid));
  ResourceProbe gone(pid);
  EXPECT_FALSE(WithinBounds(gone.Stop(), {}));
}

TEST(ResourceProbe, ThisProcessCountsItsOwnSamplerInEverySample) {
  ResourceProbe probe;
  ResourceWindow w = probe.Stop();
  ASSERT_GE(w.samples, 2u);
  EXPECT_EQ(w.before.threads, w.after.threads);
  EXPECT_TRUE(WithinBounds(w, {.threads = 0, .descriptors = 0}));
}

}  // namespace
}  // namespace corvex::testkit
