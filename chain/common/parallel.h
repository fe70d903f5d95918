// Parallel: runs a set of tasks at the same time and returns when every one has returned.
//
// Each task gets a thread of its own (a task of a sync::TaskGroup), started at once; there
// is no limit on the number of threads and no collection of results: tasks report through
// what they capture. An empty list returns at once. A task that throws ends the program
// (std::terminate), as an escaped exception on any thread does.
//
// When a thread cannot be had (sync::kErrThreadStart), the tasks not yet started never
// run: Parallel waits for those that did and returns that error.
//
// Thread safety: Parallel may be called from any thread; the tasks' own data is theirs to
// guard.
#pragma once

#include <functional>
#include <vector>

#include "platform/error/error.h"

namespace corvex::common {

[[nodiscard]] Status Parallel(const std::vector<std::function<void()>>& tasks);

}  // namespace corvex::common
