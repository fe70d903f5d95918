#include "chain/common/parallel.h"

#include <thread>

namespace corvex::common {

void Parallel(const std::vector<std::function<void()>>& tasks) {
  std::vector<std::jthread> threads;
  threads.reserve(tasks.size());
  for (const auto& task : tasks) threads.emplace_back(task);
  // The jthreads join as the vector goes.
}

}  // namespace corvex::common
