/*
 * Balances the wait group's Add with one Done, made by the task or, when it cannot start, by
 * Start.
 */
#include "shell/node_loop.h"

namespace corvex::shell {

Status NodeLoop::Start(const sync::Context& ctx, std::function<void()> on_stopped) {
  wg_.Add(1);
  auto started = tasks_.Go([this, ctx, on_stopped = std::move(on_stopped)] {
    ctx.Wait();
    if (on_stopped) on_stopped();
    stopped_.store(true);
    wg_.Done();
  });
  if (!started) wg_.Done();
  return started;
}

}  // namespace corvex::shell
