// PidsCgroup: a pids cgroup of a test's own, to hold a program to the threads it has: a
// whole-program test moves the program in, lets it settle, sets the limit to its current
// count, and sees what the program does when the system refuses it a thread.
//
//   if (auto why = testkit::PidsCgroupUnavailable()) GTEST_SKIP() << *why;
//   testkit::PidsCgroup group;
//   ASSERT_TRUE(group.Add(node.pid()));            // every thread of the process
//   ASSERT_TRUE(group.Limit(*group.Current()));    // no thread more
//   ...
//   ASSERT_TRUE(group.Limit(std::nullopt));        // no limit again
//
// The group is made in the cgroup v1 pids hierarchy (/sys/fs/cgroup/pids) when there is
// one, else below the root of a cgroup2 hierarchy that has the pids controller. Groups left
// by a test process that died are removed when the next one is made. Tests run as root.
//
// Test code only. Objects are made and destroyed on one thread; the destructor moves any
// process still inside back to the root and removes the group.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace corvex::testkit {

// Why no pids cgroup can be made here (no pids controller mounted, not root, a read-only
// cgroup file system), or nullopt when one can. Asked once per process.
std::optional<std::string> PidsCgroupUnavailable();

class PidsCgroup {
 public:
  // One object removes the group it made.
  PidsCgroup(const PidsCgroup&) = delete;
  PidsCgroup& operator=(const PidsCgroup&) = delete;

  // Aborts the test binary when the group cannot be made: ask PidsCgroupUnavailable first.
  PidsCgroup();
  ~PidsCgroup();

  const std::filesystem::path& path() const { return path_; }
  // Moves process `pid` into the group, with every thread it has and will have.
  bool Add(pid_t pid);
  // The tasks (threads) in the group now; nullopt when it cannot be read.
  std::optional<size_t> Current() const;
  // At most `max` tasks from now on; nullopt: no limit.
  bool Limit(std::optional<size_t> max);

 private:
  std::filesystem::path root_;
  std::filesystem::path path_;
};

}  // namespace corvex::testkit
