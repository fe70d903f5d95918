/*
 * Starts the tasks in list order until one start fails, and returns that status only after waiting
 * for the running ones.
 */
#include "chain/common/parallel.h"

#include "platform/sync/task_group.h"

namespace corvex::common {

Status Parallel(const std::vector<std::function<void()>>& tasks) {
  sync::TaskGroup group;
  Status started;
  for (const auto& task : tasks) {
    started = group.Go(task);
    if (!started) break;
  }
  group.Wait();
  return started;
}

}  // namespace corvex::common
