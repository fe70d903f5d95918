// NodeLoop: the main loop of a program's node, shared by the workers and the launcher.
//
// Start adds one to the loop's wait group and starts a task that waits until the given
// context ends, runs `on_stopped` (when given), sets stopped() and releases the wait
// group. Nothing else happens in it: the node's components watch the context themselves.
//
// Thread contract: Start once; Wait and stopped from any thread. The owner ends the
// context before the loop is destroyed (the destructor joins the task).
#pragma once

#include <atomic>
#include <functional>

#include "platform/sync/context.h"
#include "platform/sync/task_group.h"
#include "platform/sync/waitgroup.h"

namespace corvex::shell {

class NodeLoop {
 public:
  NodeLoop() = default;
  NodeLoop(const NodeLoop&) = delete;
  NodeLoop& operator=(const NodeLoop&) = delete;

  // An error of kind sync::kErrThreadStart when its task cannot be started.
  [[nodiscard]] Status Start(const sync::Context& ctx, std::function<void()> on_stopped = {});
  // Returns once the loop has released its wait group.
  void Wait() { wg_.Wait(); }
  bool stopped() const { return stopped_.load(); }

 private:
  sync::WaitGroup wg_;
  std::atomic<bool> stopped_{false};
  sync::TaskGroup tasks_;  // last: joined first
};

}  // namespace corvex::shell
