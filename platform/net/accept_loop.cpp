#include "platform/net/accept_loop.h"

#include <condition_variable>
#include <mutex>

#include "platform/net/errors.h"
#include "platform/sync/retry_delay.h"

namespace corvex::net {

namespace {

// How often a loop held at the cap looks at the listener and the context, which have no
// event to wait on together.
constexpr std::chrono::milliseconds kCapPoll{100};

// Shared with the close hooks of the connections handed out, which may run after the loop
// has returned.
struct Slots {
  std::mutex mu;
  std::condition_variable cv;
  size_t open = 0;
};

}  // namespace

Status AcceptLoop(TcpListener& listener, const sync::Context& ctx,
                  const std::function<void(std::unique_ptr<TcpConn>)>& serve,
                  const AcceptOptions& options) {
  auto slots = std::make_shared<Slots>();
  sync::RetryDelay backoff(options.first_backoff, options.max_backoff);
  for (;;) {
    if (options.max_connections > 0) {
      std::unique_lock lock(slots->mu);
      while (slots->open >= options.max_connections) {
        if (ctx.Done() || listener.closed()) return {};
        slots->cv.wait_for(lock, kCapPoll);
      }
    }
    auto c = listener.Accept(ctx);
    if (!c) {
      if (ctx.Done() || listener.closed() || c.error().Is(kErrClosed)) return {};
      if (options.on_error) options.on_error(c.error());
      if (!backoff.Wait(ctx)) return {};
      continue;
    }
    backoff.Reset();
    if (options.max_connections > 0) {
      {
        std::lock_guard lock(slots->mu);
        slots->open++;
      }
      std::weak_ptr<Slots> weak = slots;
      (*c)->SetOnClose([weak] {
        if (auto s = weak.lock()) {
          std::lock_guard lock(s->mu);
          s->open--;
          s->cv.notify_all();
        }
      });
    }
    serve(std::move(*c));
  }
}

}  // namespace corvex::net
