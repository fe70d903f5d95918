// ResetOnCancel: resets a stream when a context ends, for as long as the returned watch
// lives, so that a blocking read or write on it returns. Release the watch (or let it go)
// before the stream is used past the context's reach.
//
// Thread safety: as sync::Context::OnCancel; the reset may run on the cancelling thread.
#pragma once

#include <memory>

#include "platform/libp2p/host/yamux.h"
#include "platform/net/tcp.h"
#include "platform/sync/context.h"

namespace corvex::libp2p::host {

[[nodiscard]] inline net::CancelWatch ResetOnCancel(const sync::Context& ctx,
                                                    const std::shared_ptr<YamuxStream>& s) {
  std::weak_ptr<YamuxStream> weak = s;
  return net::CancelWatch(ctx, ctx.OnCancel([weak] {
    if (auto p = weak.lock()) p->Reset();
  }));
}

}  // namespace corvex::libp2p::host
