#include "shell/node_loop.h"

namespace corvex::shell {

void NodeLoop::Start(const sync::Context& ctx, std::function<void()> on_stopped) {
  wg_.Add(1);
  tasks_.Go([this, ctx, on_stopped = std::move(on_stopped)] {
    ctx.Wait();
    if (on_stopped) on_stopped();
    stopped_.store(true);
    wg_.Done();
  });
}

}  // namespace corvex::shell
