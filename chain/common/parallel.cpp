#include "chain/common/parallel.h"

#include "platform/sync/task_group.h"

namespace corvex::common {

void Parallel(const std::vector<std::function<void()>>& tasks) {
  sync::TaskGroup group;
  for (const auto& task : tasks) group.Go(task);
  group.Wait();
}

}  // namespace corvex::common
