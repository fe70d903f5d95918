/*
 * Holds accepting back with a counter shared with the connections themselves: Accept waits for a
 * slot, takes a connection from the inner listener and counts it, and the hook it sets on that
 * connection gives the slot back.
 */
#include "chain/p2p/messenger/capped_listener.h"

#include <chrono>

#include "platform/net/errors.h"

namespace corvex::p2p::messenger {

CappedListener::CappedListener(std::unique_ptr<net::TcpListener> inner, size_t maxConnections)
    : inner_(std::move(inner)), max_(maxConnections == 0 ? 1 : maxConnections) {}

CappedListener::~CappedListener() { Close(); }

Expected<std::unique_ptr<net::TcpConn>> CappedListener::Accept(const sync::Context& ctx) {
  {
    // Wait for a free slot; the context is polled, as the socket layer's accept does.
    std::unique_lock lock(slots_->mu);
    while (!slots_->closed && slots_->open >= max_) {
      if (ctx.Done()) return Fail(ctx.Err());
      slots_->cv.wait_for(lock, std::chrono::milliseconds(200));
    }
    if (slots_->closed) return Fail(net::kErrClosed);
  }
  auto c = inner_->Accept(ctx);
  if (!c) return c;
  {
    // Counted before the hook is set, so a close can't take the count below zero.
    std::lock_guard lock(slots_->mu);
    slots_->open++;
  }
  std::weak_ptr<Slots> weak = slots_;
  (*c)->SetOnClose([weak] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      s->open--;
      s->cv.notify_all();
    }
  });
  return c;
}

void CappedListener::Close() {
  {
    // The flag goes up before the socket closes, so an Accept waiting for a slot wakes and fails
    // with kErrClosed.
    std::lock_guard lock(slots_->mu);
    slots_->closed = true;
    slots_->cv.notify_all();
  }
  inner_->Close();
}

size_t CappedListener::open() const {
  std::lock_guard lock(slots_->mu);
  return slots_->open;
}

}  // namespace corvex::p2p::messenger
